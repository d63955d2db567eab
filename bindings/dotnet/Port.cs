// Port.cs - one printer port for a .NET program: its block, made from a
// profile or attached to when this process already has it, the printer's
// status in named fields, a StatusChanged event, and the requests.
//
// The event comes from a background thread that waits for the monitor's
// postings (VQLWaitStatusChange), reads the status the posting brings and
// raises the event when a field a reader sees has changed. While no monitor
// serves the port (a service restart) the waits time out; a monitor that
// dies makes them fail, and the thread pauses and waits again. Either way the
// next monitor's postings are picked up with no new call. The thread ends when the
// port is disposed (or the block is deleted).
//
// Blocks are counted per name in this process: the first Port of a name
// makes the block, the last one disposed deletes it; a block that other code
// of the process made is used and left to that code. The DLL fills a status
// record as large as the block's own profile needs, so a port that uses a
// block made from another profile passes a record of the largest size any
// block can need.
using System;
using System.Collections.Generic;
using System.Threading;

namespace KavLoif
{
    public sealed class Port : IDisposable
    {
        // How long one wait lasts before the thread looks whether it should end.
        public static int WaitSliceMs = 250;
        // The pause after a failed wait (no monitor, or the monitor gone) before the next.
        public static int RetryPauseMs = 500;

        static readonly Dictionary<string, int> blocksMade = new Dictionary<string, int>();

        readonly object gate = new object();
        readonly ManualResetEvent stopping = new ManualResetEvent(false);
        // VQL_STATUS_RECORD_BYTES of the largest reply (255) and extended area (65535).
        public const int MaxRecordSize = 255 - 1 + 65535;

        readonly byte[] record;  // kept between calls: a call with nothing new leaves it as it was
        readonly bool counted;
        Thread watcher;
        EventHandler<StatusChangedEventArgs> statusChanged;
        PrinterStatus status = PrinterStatus.Unknown;
        bool disposed;

        public string Name { get; private set; }       // "COM1"
        public string BlockName { get; private set; }  // "VQSTMComMemCOM1"
        public Profile Profile { get; private set; }
        // The bytes of the status record this port passes to the DLL.
        public int RecordSize { get { return record.Length; } }

        // Makes the port's block from `profile`, or uses the one this process has.
        public Port(string name, Profile profile)
        {
            if (string.IsNullOrEmpty(name)) throw new ArgumentException("a port name is needed", "name");
            if (profile == null) throw new ArgumentNullException("profile");
            Name = name;
            BlockName = Native.BlockPrefix + name;
            Profile = profile;
            lock (blocksMade)
            {
                int n;
                if (blocksMade.TryGetValue(BlockName, out n))
                {
                    record = new byte[MaxRecordSize];
                    blocksMade[BlockName] = n + 1;
                    counted = true;
                    return;
                }
                int r = Native.VQLCreateComMemory(BlockName, profile.Tag, profile.MonitorInterval,
                                                  profile.RealTimeStatusScript, profile.StatusScript,
                                                  profile.PreludeScript, profile.BitMap, profile.CancelScript,
                                                  profile.ExtAreaLength);
                if (r == Native.VQL_CREATE_EXISTS)  // made by other code of this process: theirs to delete
                {
                    record = new byte[MaxRecordSize];
                    return;
                }
                if (r != Native.VQL_OK) throw new KavLoifException("VQLCreateComMemory", name, r, null);
                record = new byte[profile.RecordSize];
                if (profile.ReadWaitTimeout != Native.VQL_DEFAULT_READ_WAIT_TIMEOUT)
                    Native.VQLSetReadWaitTimeOut(BlockName, profile.ReadWaitTimeout);
                blocksMade[BlockName] = 1;
                counted = true;
            }
        }

        // The status last read (by ReadStatus or the event's thread).
        public PrinterStatus Status { get { lock (gate) return status; } }

        // Raised on the background thread when the decoded status changes.
        public event EventHandler<StatusChangedEventArgs> StatusChanged
        {
            add
            {
                lock (gate)
                {
                    ThrowIfDisposed();
                    statusChanged += value;
                    if (watcher != null) return;
                    watcher = new Thread(Watch) { IsBackground = true, Name = "KavLoif " + Name };
                    watcher.Start();
                }
            }
            remove { lock (gate) statusChanged -= value; }
        }

        // Reads the printer's status (VQLGetStatus) and decodes it.
        public PrinterStatus ReadStatus()
        {
            ThrowIfDisposed();
            PrinterStatus s;
            int r = TryRead(out s);
            if (r != Native.VQL_OK) throw Failure("VQLGetStatus", r);
            return s;
        }

        // Reads the real-time off-line status (VQLGetRTSOffline) and decodes it.
        public PrinterStatus ReadRealTimeStatus()
        {
            ThrowIfDisposed();
            lock (record)
            {
                int r = Native.VQLGetRTSOffline(Name, 0, record);
                if (r != Native.VQL_OK) throw Failure("VQLGetRTSOffline", r);
                return Keep(PrinterStatus.Decode(Profile.Meanings, record, record.Length));
            }
        }

        // Sends `send` and returns the printer's reply, at most `replyCapacity` bytes
        // (untilZero: the reply ends at its first zero byte, included).
        public byte[] DirectIO(byte[] send, uint timeoutMs, int replyCapacity = 255, bool untilZero = false,
                               bool skipPrelude = false)
        {
            ThrowIfDisposed();
            if (send == null) throw new ArgumentNullException("send");
            if (replyCapacity < 0) throw new ArgumentOutOfRangeException("replyCapacity");
            byte[] reply = new byte[Math.Max(replyCapacity, 1)];
            uint count = (uint)replyCapacity;
            int r = Native.VQLDirectIOEx(Name, (uint)send.Length, send, ref count, reply, timeoutMs, untilZero ? 1 : 0,
                                         (byte)(skipPrelude ? 1 : 0));
            if (r != Native.VQL_OK) throw Failure("VQLDirectIOEx", r);
            // The DLL never reports more than it was given room for; a count past it is not believed.
            int n = (int)Math.Min(count, (uint)replyCapacity);
            byte[] got = new byte[n];
            Array.Copy(reply, got, n);
            return got;
        }

        public void Reset()
        {
            ThrowIfDisposed();
            Check("VQLResetPrinter", Native.VQLResetPrinter(Name));
        }

        public void CancelError()
        {
            ThrowIfDisposed();
            Check("VQLCancelError", Native.VQLCancelError(Name));
        }
        public void RequestAutomaticStatus() { ThrowIfDisposed(); Native.VQLReqEnableASB(Name); }

        // What is known of the port and its monitor; null when it has no block.
        public PortInfo Info() { ThrowIfDisposed(); return PortInfo.Of(Name); }

        public void Dispose()
        {
            Thread t;
            lock (gate)
            {
                if (disposed) return;
                disposed = true;
                t = watcher;
            }
            stopping.Set();
            if (t != null && t != Thread.CurrentThread) t.Join();  // a handler may dispose its own port
            lock (blocksMade)
            {
                int n;
                if (counted && blocksMade.TryGetValue(BlockName, out n))
                {
                    if (n > 1) blocksMade[BlockName] = n - 1;
                    else
                    {
                        blocksMade.Remove(BlockName);
                        Native.VQLDeleteComMemory(BlockName);
                    }
                }
            }
            stopping.Close();
        }

        // ---- the event's thread ----------------------------------------------------

        void Watch()
        {
            PrinterStatus s, last;
            TryRead(out last);  // what the event compares the first posting with
            if (last == null) last = PrinterStatus.Unknown;
            while (!stopping.WaitOne(0))
            {
                int w = Native.VQLWaitStatusChange(Name, (uint)WaitSliceMs);
                if (w == Native.VQL_WAIT_CANCELLED) return;  // the block was deleted
                if (w == Native.VQL_WAIT_FAILED)
                {
                    if (stopping.WaitOne(RetryPauseMs)) return;
                    continue;
                }
                if (w != Native.VQL_WAIT_CHANGED) continue;
                if (TryRead(out s) != Native.VQL_OK || s.Equals(last)) continue;
                PrinterStatus before = last;
                last = s;
                EventHandler<StatusChangedEventArgs> handlers;
                lock (gate) handlers = statusChanged;
                if (handlers == null) continue;
                try
                {
                    handlers(this, new StatusChangedEventArgs(before, s));
                }
                catch (Exception)
                {
                    // A handler's fault is the program's: it must not end the port's watch.
                }
            }
        }

        // ---- helpers ---------------------------------------------------------------

        int TryRead(out PrinterStatus s)
        {
            lock (record)
            {
                int r = Native.VQLGetStatus(Name, 0, record);
                s = r == Native.VQL_OK ? Keep(PrinterStatus.Decode(Profile.Meanings, record, record.Length)) : null;
                return r;
            }
        }

        PrinterStatus Keep(PrinterStatus s)
        {
            lock (gate) status = s;
            return s;
        }

        void Check(string call, int r)
        {
            if (r != Native.VQL_OK) throw Failure(call, r);
        }

        KavLoifException Failure(string call, int r) { return new KavLoifException(call, Name, r, PortInfo.Of(Name)); }

        void ThrowIfDisposed()
        {
            if (disposed) throw new ObjectDisposedException("Port " + Name);
        }
    }
}
