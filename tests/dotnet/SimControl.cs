// SimControl.cs - the suite's hold on the simulation inside libkavloif_sim.so
// (sim_control.cpp): printers on simulated serial ports and a status monitor
// that the tests start, stop and kill; and the waits the tests need.
using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace KavLoif.Tests
{
    static class Sim
    {
        const string Lib = "kavloif_sim";

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern void KavSimReset();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int KavSimAddPrinter(string port);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KavSimSetPrinter(string port, string condition, int on);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int KavSimStartMonitor(string ports);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern void KavSimStopMonitor();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int KavSimKillMonitor(string ports);

        public static Profile ModelProfile()
        {
            string path = Environment.GetEnvironmentVariable("KAV_DOTNET_PROFILE");
            if (string.IsNullOrEmpty(path)) throw new InvalidOperationException("KAV_DOTNET_PROFILE names no profile");
            return Profile.Load(path);
        }

        // True once `done` holds, looked at every 10 ms for at most `ms`.
        public static bool Eventually(Func<bool> done, int ms = 5000)
        {
            DateTime end = DateTime.UtcNow.AddMilliseconds(ms);
            while (DateTime.UtcNow < end)
            {
                if (done()) return true;
                Thread.Sleep(10);
            }
            return done();
        }
    }
}
