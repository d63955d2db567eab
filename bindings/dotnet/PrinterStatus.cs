// PrinterStatus.cs - the printer's status in named fields, decoded by the DLL
// (VQLDecodeStatus) from the caller's status record by the profile's
// meanings. A field the profile declares nothing for, or a record without a
// report, is "unknown" (null or Unknown), never a guess. The values come from
// KavLoifStatus.h (StatusValues, generated from it).
using System;

namespace KavLoif
{
    public enum StatusReport
    {
        None = StatusValues.KAV_REPORT_NONE,
        Automatic = StatusValues.KAV_REPORT_AUTOMATIC, // sent by the printer on each change
        RealTime = StatusValues.KAV_REPORT_REAL_TIME,  // read when the port was opened
    }

    public enum PaperState
    {
        Unknown = StatusValues.KAV_UNKNOWN,
        Ok = StatusValues.KAV_PAPER_OK,
        NearEnd = StatusValues.KAV_PAPER_NEAR_END,
        Out = StatusValues.KAV_PAPER_OUT,
    }

    public enum PrinterError
    {
        Unknown = StatusValues.KAV_UNKNOWN,
        None = StatusValues.KAV_ERROR_NONE,
        Recoverable = StatusValues.KAV_ERROR_RECOVERABLE,         // Port.CancelError clears it
        Unrecoverable = StatusValues.KAV_ERROR_UNRECOVERABLE,     // only a service of the printer clears it
        AutoRecoverable = StatusValues.KAV_ERROR_AUTO_RECOVERABLE, // clears by itself
    }

    public sealed class PrinterStatus : IEquatable<PrinterStatus>
    {
        public int DecodeResult { get; private set; }  // StatusValues.KAV_DECODED, _NO_REPORT, _NO_MEANINGS
        public StatusReport Report { get; private set; }
        public bool? Online { get; private set; }
        public bool? CoverOpen { get; private set; }
        public PaperState Paper { get; private set; }
        public PrinterError Error { get; private set; }
        public bool? DrawerOpen { get; private set; }
        public bool? Notice { get; private set; }      // the monitor lost the printer and has it back
        public uint? AgeMs { get; private set; }

        public bool Decoded { get { return DecodeResult == StatusValues.KAV_DECODED; } }

        // Nothing known: before the first record.
        public static readonly PrinterStatus Unknown = new PrinterStatus
        {
            DecodeResult = StatusValues.KAV_DECODE_NO_REPORT,
            Report = StatusReport.None,
            Paper = PaperState.Unknown,
            Error = PrinterError.Unknown,
        };

        // Decodes `recordSize` bytes of `record` by `meanings` (null: none).
        public static PrinterStatus Decode(byte[] meanings, byte[] record, int recordSize)
        {
            if (record == null) throw new ArgumentNullException("record");
            if (recordSize < 0 || recordSize > record.Length) throw new ArgumentOutOfRangeException("recordSize");
            var f = new Native.VQL_STATUS_FIELDS();
            f.size = (uint)System.Runtime.InteropServices.Marshal.SizeOf(typeof(Native.VQL_STATUS_FIELDS));
            int r = Native.VQLDecodeStatus(meanings, meanings == null ? 0u : (uint)meanings.Length, record,
                                           (uint)recordSize, ref f);
            if (r == StatusValues.KAV_DECODE_BAD_ARGUMENT) throw new ArgumentException("the record cannot be decoded");
            return new PrinterStatus
            {
                DecodeResult = r,
                Report = (StatusReport)f.report,
                Online = YesNo(f.online),
                CoverOpen = YesNo(f.coverOpen),
                Paper = (PaperState)f.paper,
                Error = (PrinterError)f.error,
                DrawerOpen = YesNo(f.drawerOpen),
                Notice = YesNo(f.notice),
                AgeMs = f.ageMs == StatusValues.KAV_AGE_UNKNOWN ? (uint?)null : f.ageMs,
            };
        }

        static bool? YesNo(int v)
        {
            if (v == StatusValues.KAV_YES) return true;
            if (v == StatusValues.KAV_NO) return false;
            return null;
        }

        // Equal when every field a reader sees is equal (the age aside: it grows by itself).
        public bool Equals(PrinterStatus o)
        {
            return o != null && DecodeResult == o.DecodeResult && Report == o.Report && Online == o.Online &&
                   CoverOpen == o.CoverOpen && Paper == o.Paper && Error == o.Error && DrawerOpen == o.DrawerOpen &&
                   Notice == o.Notice;
        }

        public override bool Equals(object o) { return Equals(o as PrinterStatus); }

        public override int GetHashCode()
        {
            return ((int)Report * 31 + (int)Paper) * 31 + (int)Error + (Online == true ? 7 : 0) + (CoverOpen == true ? 13 : 0);
        }

        public override string ToString()
        {
            return string.Format("report {0}, online {1}, cover open {2}, paper {3}, error {4}, drawer open {5}, notice {6}",
                                 Report, Show(Online), Show(CoverOpen), Paper, Error, Show(DrawerOpen), Show(Notice));
        }

        static string Show(bool? v) { return v == null ? "unknown" : v.Value ? "yes" : "no"; }
    }

    public sealed class StatusChangedEventArgs : EventArgs
    {
        public StatusChangedEventArgs(PrinterStatus previous, PrinterStatus status)
        {
            Previous = previous;
            Status = status;
        }

        public PrinterStatus Previous { get; private set; }
        public PrinterStatus Status { get; private set; }
    }
}
