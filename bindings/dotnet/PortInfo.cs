// PortInfo.cs - what VQLGetPortInfo says of a port: who serves it, whether
// the printer answers, the last result of each kind of request and why the
// port did not open.
namespace KavLoif
{
    public enum MonitorState
    {
        None = Native.VQL_MONITOR_NONE,      // no monitor serves the block
        Serves = Native.VQL_MONITOR_SERVES,  // a monitor serves it and shows life
        Silent = Native.VQL_MONITOR_SILENT,  // a monitor serves it but publishes nothing
        Gone = Native.VQL_MONITOR_GONE,      // the monitor that served it stopped showing life
    }

    public sealed class PortInfo
    {
        internal PortInfo(Native.VQL_PORT_INFO i)
        {
            Monitor = (MonitorState)i.monitor;
            MonitorProcessId = i.monitorProcessId;
            PrinterAnswers = i.printerAnswers < 0 ? (bool?)null : i.printerAnswers != 0;
            OpenError = i.openError;
            OpenReason = i.openReason ?? "";
            LastResult = i.lastResult != null ? (int[])i.lastResult.Clone() : new int[0];
        }

        public MonitorState Monitor { get; private set; }
        public uint MonitorProcessId { get; private set; }  // 0 when not known
        public bool? PrinterAnswers { get; private set; }
        public uint OpenError { get; private set; }         // system error of the last failed opening, 0 none
        public string OpenReason { get; private set; }      // that failure in words, "" none
        public int[] LastResult { get; private set; }       // by VQL_KIND_ index

        // Null when the port has no block in this process.
        public static PortInfo Of(string port)
        {
            var i = new Native.VQL_PORT_INFO();
            i.size = (uint)System.Runtime.InteropServices.Marshal.SizeOf(typeof(Native.VQL_PORT_INFO));
            i.lastResult = new int[6];
            i.openReason = "";
            return Native.VQLGetPortInfo(port, ref i) == Native.VQL_OK ? new PortInfo(i) : null;
        }
    }
}
