// NativeLoader.cs - loads the KavLoif.dll of the process's word size before
// the first P/Invoke. An AnyCPU program runs as a 32-bit or a 64-bit process
// depending on the machine and its settings, and the DLL must match: a
// program ships both, in x86\ and x64\ beside this assembly. Once one of them
// is loaded, every [DllImport("KavLoif.dll")] binds to it, since Windows
// looks among the loaded modules first. Without those folders the system's
// own search decides (the program's folder, then PATH), as for any DLL.
// Elsewhere than on Windows (the tests under mono) the runtime's own rules
// (its dllmap) find the library, and nothing is loaded here.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace KavLoif
{
    public static class NativeLoader
    {
        static readonly object gate = new object();
        static bool done;

        // The folder of the DLL for a process of that word size.
        public static string Folder(bool is64BitProcess)
        {
            return is64BitProcess ? "x64" : "x86";
        }

        // The DLL to load from `baseDirectory`, or null when the system's search decides.
        public static string Candidate(string baseDirectory, bool is64BitProcess, bool onWindows,
                                       Func<string, bool> exists)
        {
            if (!onWindows || string.IsNullOrEmpty(baseDirectory)) return null;
            string path = Path.Combine(Path.Combine(baseDirectory, Folder(is64BitProcess)), Native.Dll);
            return exists(path) ? path : null;
        }

        // The path loaded, or null when none was (then the system's search decides).
        public static string Loaded { get; private set; }

        // Loads the DLL of this process's word size once; later calls do nothing.
        public static void Load()
        {
            lock (gate)
            {
                if (done) return;
                done = true;
                bool onWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
                string location = typeof(NativeLoader).Assembly.Location;  // "" when loaded from bytes
                string dir = string.IsNullOrEmpty(location) ? null : Path.GetDirectoryName(location);
                string path = Candidate(dir, IntPtr.Size == 8, onWindows, File.Exists);
                if (path == null) return;
                if (LoadLibraryW(path) == IntPtr.Zero)
                    throw new DllNotFoundException(string.Format("{0} did not load (system error {1})", path,
                                                                 Marshal.GetLastWin32Error()));
                Loaded = path;
            }
        }

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
        static extern IntPtr LoadLibraryW(string path);
    }
}
