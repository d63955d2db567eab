// LibraryTests.cs - the parts of the .NET library that need no port: the
// profile text as `kavprofile compile` prints it, the choice of the DLL by
// the word size, and the decoding of status records by the DLL's decoder.
using System;
using System.IO;
using NUnit.Framework;

namespace KavLoif.Tests
{
    [TestFixture]
    public class ProfileTests
    {
        [Test]
        public void TheToolsTextGivesEveryPart()
        {
            Profile p = Sim.ModelProfile();
            Assert.AreEqual("model", p.Tag);
            Assert.AreEqual(1000, p.MonitorInterval);
            Assert.AreEqual(5000, p.ReadWaitTimeout);
            Assert.AreEqual(32, p.ExtAreaLength);
            Assert.AreEqual(p.StatusScript[0], p.StatusScript.Length, "byte 0 of a script is its length");
            Assert.AreEqual(new byte[] { 0x09, 0x00, 0x01, 0x03, 0x10, 0x05, 0x02, 0x00, 0x00 }, p.CancelScript);
            Assert.AreEqual(611, p.RecordSize);
            Assert.AreEqual(new byte[] { 0x4B, 0x53, 0x4D }, new[] { p.Meanings[0], p.Meanings[1], p.Meanings[2] });
        }

        static string With(string key, string value)
        {
            var lines = File.ReadAllLines(Environment.GetEnvironmentVariable("KAV_DOTNET_PROFILE"));
            for (int i = 0; i < lines.Length; ++i)
                if (lines[i].StartsWith(key + " ")) lines[i] = value == null ? "" : key + " " + value;
            return string.Join("\n", lines);
        }

        [TestCase("tag", "\"a\\\"b\\\\c\\001\"", "a\"b\\c\u0001")]
        [TestCase("tag", "\"\"", "")]
        public void TheTagsEscapesAreRead(string key, string value, string want)
        {
            Assert.AreEqual(want, Profile.Parse(With(key, value)).Tag);
        }

        [TestCase("cancel", "none")]
        [TestCase("meanings", "none")]
        public void NoneIsNoBytes(string key, string value)
        {
            Profile p = Profile.Parse(With(key, value));
            Assert.IsNull(key == "cancel" ? p.CancelScript : p.Meanings);
        }

        [TestCase("monitor-interval", "65536", "line 2")]
        [TestCase("monitor-interval", "-1", "line 2")]
        [TestCase("ext-area", "0x20", "line 4")]
        [TestCase("tag", "model", "line 5")]
        [TestCase("tag", "\"a\\9\"", "line 5")]
        [TestCase("tag", "\"a\\777\"", "line 5")]
        [TestCase("tag", "\"a\\\"", "line 5")]
        [TestCase("status", "1E 1", "line 7")]
        [TestCase("status", "1E GG", "line 7")]
        [TestCase("prelude", "", "line 8")]
        [TestCase("status", null, "no 'status' line")]
        public void ABadValueIsRefusedWithItsLine(string key, string value, string where)
        {
            var e = Assert.Throws<FormatException>(() => Profile.Parse(With(key, value)));
            StringAssert.Contains(where, e.Message);
        }

        [Test]
        public void AnUnknownOrRepeatedKeyIsRefused()
        {
            string text = File.ReadAllText(Environment.GetEnvironmentVariable("KAV_DOTNET_PROFILE"));
            StringAssert.Contains("unknown key 'colour'", Assert.Throws<FormatException>(() => Profile.Parse(text + "colour red\n")).Message);
            StringAssert.Contains("given twice", Assert.Throws<FormatException>(() => Profile.Parse(text + "ext-area 1\n")).Message);
        }
    }

    [TestFixture]
    public class NativeLoaderTests
    {
        [TestCase(true, true, true, @"x64")]
        [TestCase(false, true, true, @"x86")]
        [TestCase(true, true, false, null)]   // not shipped in its folder: the system's search decides
        [TestCase(true, false, true, null)]   // not Windows: the runtime's own rules
        public void TheDllOfTheWordSizeIsChosen(bool is64, bool onWindows, bool shipped, string folder)
        {
            string dir = Path.Combine("app", "bin");
            string got = NativeLoader.Candidate(dir, is64, onWindows, p => shipped);
            Assert.AreEqual(folder == null ? null : Path.Combine(Path.Combine(dir, folder), "KavLoif.dll"), got);
        }

        [Test]
        public void OnlyTheFolderOfTheProcesssWordSizeIsLookedAt()
        {
            string looked = null;
            NativeLoader.Candidate("d", false, true, p => { looked = p; return false; });
            Assert.AreEqual(Path.Combine(Path.Combine("d", "x86"), "KavLoif.dll"), looked);
        }
    }

    [TestFixture]
    public class DecodeTests
    {
        // A 611-byte record with `head` from offset 0 and `at4` (an automatic status) from offset 4.
        static byte[] Record(byte[] head, byte[] at4)
        {
            var r = new byte[611];
            head.CopyTo(r, 0);
            at4.CopyTo(r, 4);
            return r;
        }

        [TestCase(new byte[0], new byte[] { 0x10, 0, 0, 0 }, true, false, PaperState.Ok, PrinterError.None)]
        [TestCase(new byte[0], new byte[] { 0x38, 0, 0, 0 }, false, true, PaperState.Ok, PrinterError.None)]
        [TestCase(new byte[0], new byte[] { 0x18, 0x20, 0x0C, 0 }, false, false, PaperState.Out, PrinterError.None)]
        [TestCase(new byte[0], new byte[] { 0x10, 0, 0x03, 0 }, true, false, PaperState.NearEnd, PrinterError.None)]
        [TestCase(new byte[0], new byte[] { 0x18, 0x40, 0, 0 }, false, false, PaperState.Ok, PrinterError.Recoverable)]
        public void TheDllDecodesTheAutomaticStatus(byte[] head, byte[] at4, bool online, bool cover, PaperState paper,
                                                    PrinterError error)
        {
            PrinterStatus s = PrinterStatus.Decode(Sim.ModelProfile().Meanings, Record(head, at4), 611);
            Assert.IsTrue(s.Decoded);
            Assert.AreEqual(StatusReport.Automatic, s.Report);
            Assert.AreEqual(online, s.Online);
            Assert.AreEqual(cover, s.CoverOpen);
            Assert.AreEqual(paper, s.Paper);
            Assert.AreEqual(error, s.Error);
            Assert.IsNull(s.DrawerOpen, "the model's profile declares no drawer");
            Assert.AreEqual(false, s.Notice);
        }

        [Test]
        public void WithoutAReportOrMeaningsEveryFieldIsUnknown()
        {
            byte[] meanings = Sim.ModelProfile().Meanings;
            PrinterStatus never = PrinterStatus.Decode(meanings, new byte[611], 611);
            Assert.AreEqual(StatusValues.KAV_DECODE_NO_REPORT, never.DecodeResult);
            PrinterStatus none = PrinterStatus.Decode(null, Record(new byte[] { 0x02 }, new byte[] { 0x10, 0, 0, 0 }), 611);
            Assert.AreEqual(StatusValues.KAV_DECODE_NO_MEANINGS, none.DecodeResult);
            Assert.AreEqual(true, none.Notice, "the notice bit is the library's own, whatever the profile");
            foreach (PrinterStatus s in new[] { never, none })
            {
                Assert.IsNull(s.Online);
                Assert.IsNull(s.CoverOpen);
                Assert.AreEqual(PaperState.Unknown, s.Paper);
                Assert.AreEqual(PrinterError.Unknown, s.Error);
            }
        }

        [Test]
        public void ARecordSizePastTheArrayIsRefusedBeforeTheDll()
        {
            Assert.Throws<ArgumentOutOfRangeException>(() => PrinterStatus.Decode(null, new byte[8], 9));
            Assert.Throws<ArgumentNullException>(() => PrinterStatus.Decode(null, null, 0));
        }
    }
}
