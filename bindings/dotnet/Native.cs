// Native.cs - the exports of KavLoif.dll for .NET (P/Invoke), the layer
// under the Port class of this library and usable on its own.
//
// Every export is cdecl and takes 8-bit texts (CharSet.Ansi). Records and
// buffers are byte arrays that the DLL fills in place; a status record must
// hold at least the profile's record size (never less than 611 bytes) and is
// kept between calls (docs/using-the-library.md). The parameter names are
// those of include/KavLoif.h; a test checks the two against each other.
// The DLL of the process's word size is loaded before the first call
// (NativeLoader), so one AnyCPU assembly serves 32-bit and 64-bit programs.
using System;
using System.Runtime.InteropServices;

namespace KavLoif
{
    public static class Native
    {
        public const string Dll = "KavLoif.dll";
        public const string BlockPrefix = "VQSTMComMem";
        public const int StatusRecordSize = 611;
        public const int VQL_DEFAULT_READ_WAIT_TIMEOUT = 5000;

        public const int VQL_OK = 0;
        public const int VQL_CREATE_FAILED = -1, VQL_CREATE_EXISTS = -2, VQL_CREATE_NO_MEMORY = -3;
        public const int VQL_ERR_FAILED = -1, VQL_ERR_UNAVAILABLE = -2, VQL_ERR_PAPER_OUT = -3,
                         VQL_ERR_BUSY = -4, VQL_ERR_NO_BUFFER = -5;

        // VQLGetPortInfo and VQLWaitStatusChange (include/KavLoif.h).
        public const int VQL_MONITOR_NONE = 0, VQL_MONITOR_SERVES = 1, VQL_MONITOR_SILENT = 2, VQL_MONITOR_GONE = 3;
        public const int VQL_WAIT_CHANGED = 1, VQL_WAIT_TIMED_OUT = 0, VQL_WAIT_CANCELLED = 2, VQL_WAIT_FAILED = -1;

        // An explicit type initializer runs before the first call of any import below.
        static Native() { NativeLoader.Load(); }

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        public struct VQL_PORT_INFO
        {
            public uint size;  // set to Marshal.SizeOf(typeof(VQL_PORT_INFO)) before the call
            public uint version;
            public int monitor;
            public uint monitorProcessId;
            public uint lifeSignAgeMs;
            public int printerAnswers;
            public uint statusAgeMs;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public int[] lastResult;
            public uint openError;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 96)] public string openReason;
        }

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLCreateComMemory(string name, string tag, ushort monitorInterval, byte[] rtsScript,
                                                    byte[] statusScript, byte[] preludeScript, byte[] bitMap,
                                                    byte[] cancelScript, ushort extAreaLength);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern void VQLDeleteComMemory(string name);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLGetStatus(string port, int reserved, [In, Out] byte[] record);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLGetRTSOffline(string port, int reserved, [In, Out] byte[] record);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLDirectIO(string port, byte sendCount, byte[] sendData, ref byte recvCount,
                                             [In, Out] byte[] recvBuffer, uint timeoutMs, int untilZero);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLDirectIOEx(string port, uint sendCount, byte[] sendData, ref uint recvCount,
                                               [In, Out] byte[] recvBuffer, uint timeoutMs, int untilZero,
                                               byte skipPrelude);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLResetPrinter(string port);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLCancelError(string port);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern void VQLReqEnableASB(string port);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern void VQLSetPrnMonInterval(string name, int interval);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern void VQLSetReadWaitTimeOut(string name, int timeout);

        // *address points into the scanner buffer that VQLSCNCreateComMem made; copy *count bytes out with Marshal.Copy.
        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLGetScnMemAddr(string port, out IntPtr address, out uint count);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLSCNCreateComMem(string port, uint size);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern void VQLSCNDeleteComMem(string port);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLGetPortInfo(string port, ref VQL_PORT_INFO info);

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLWaitStatusChange(string port, uint timeoutMs);

        // VQLDecodeStatus: the fields hold the KAV_ values of KavLoifStatus.h (StatusValues).
        public const uint VQL_STATUS_FIELDS_VERSION = 1;

        [StructLayout(LayoutKind.Sequential)]
        public struct VQL_STATUS_FIELDS
        {
            public uint size;  // set to Marshal.SizeOf(typeof(VQL_STATUS_FIELDS)) before the call
            public uint version;
            public int report;
            public int online;
            public int coverOpen;
            public int paper;
            public int error;
            public int drawerOpen;
            public int notice;
            public uint ageMs;
        }

        [DllImport(Dll, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int VQLDecodeStatus(byte[] meanings, uint meaningsLength, byte[] record, uint recordSize,
                                                 ref VQL_STATUS_FIELDS fields);
    }
}
