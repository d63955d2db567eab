// KavLoifException.cs - a call of the DLL that failed: its result code and,
// when the port has a block, what VQLGetPortInfo says of the port then (the
// monitor's state and the system's reason when the port did not open).
using System;

namespace KavLoif
{
    public class KavLoifException : Exception
    {
        public KavLoifException(string call, string port, int resultCode, PortInfo info)
            : base(Describe(call, port, resultCode, info))
        {
            Call = call;
            Port = port;
            ResultCode = resultCode;
            Info = info;
        }

        public string Call { get; private set; }        // "VQLDirectIOEx"
        public string Port { get; private set; }
        public int ResultCode { get; private set; }     // a VQL_ERR_... code
        public PortInfo Info { get; private set; }      // null when the port has no block
        public string Reason { get { return Info != null ? Info.OpenReason : ""; } }

        public static string ResultName(int code)
        {
            switch (code)
            {
                case Native.VQL_ERR_FAILED: return "VQL_ERR_FAILED";
                case Native.VQL_ERR_UNAVAILABLE: return "VQL_ERR_UNAVAILABLE";
                case Native.VQL_ERR_PAPER_OUT: return "VQL_ERR_PAPER_OUT";
                case Native.VQL_ERR_BUSY: return "VQL_ERR_BUSY";
                case Native.VQL_ERR_NO_BUFFER: return "VQL_ERR_NO_BUFFER";
                default: return code.ToString();
            }
        }

        static string Describe(string call, string port, int code, PortInfo info)
        {
            string s = string.Format("{0}({1}) failed: {2}", call, port, ResultName(code));
            if (info == null) return s + " (the port has no block)";
            s += string.Format("; monitor {0}", info.Monitor);
            if (info.OpenReason.Length > 0) s += string.Format("; the port did not open: {0} (system error {1})",
                                                               info.OpenReason, info.OpenError);
            return s;
        }
    }
}
