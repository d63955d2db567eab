// PortTests.cs - the Port class over the simulation: a printer on a simulated
// serial port, a status monitor on threads of the process, and the library's
// exports between them, as an application on Windows NT has them.
using System;
using System.Collections.Generic;
using System.Threading;
using NUnit.Framework;

namespace KavLoif.Tests
{
    [TestFixture]
    public class PortTests
    {
        Profile profile;

        [SetUp]
        public void SetUp()
        {
            Sim.KavSimReset();
            profile = Sim.ModelProfile();
        }

        [TearDown]
        public void TearDown()
        {
            Sim.KavSimStopMonitor();
            Sim.KavSimReset();
        }

        // The statuses that StatusChanged delivered, in order.
        sealed class Recorder
        {
            readonly List<PrinterStatus> seen = new List<PrinterStatus>();
            public void On(object sender, StatusChangedEventArgs e) { lock (seen) seen.Add(e.Status); }
            public bool Saw(Func<PrinterStatus, bool> what)
            {
                lock (seen) return seen.Exists(s => what(s));
            }
            public int Count { get { lock (seen) return seen.Count; } }
            public void Clear() { lock (seen) seen.Clear(); }
        }

        Port Served(string name, Recorder events)
        {
            Assert.AreEqual(0, Sim.KavSimAddPrinter(name));
            var port = new Port(name, profile);
            if (events != null) port.StatusChanged += events.On;
            Assert.AreEqual(0, Sim.KavSimStartMonitor(name));
            // The first status request arms the printer's automatic status.
            Assert.IsTrue(Sim.Eventually(() => Read(port) != null && port.Status.Online == true), "the printer is on line");
            return port;
        }

        static PrinterStatus Read(Port port)
        {
            try { return port.ReadStatus(); }
            catch (KavLoifException) { return null; }
        }

        [Test]
        public void StatusChangedFiresOnPaperOutAndBack()
        {
            var events = new Recorder();
            using (Port port = Served("COM1", events))
            {
                Assert.AreEqual(0, Sim.KavSimSetPrinter("COM1", "paper-out", 1));
                Assert.IsTrue(Sim.Eventually(() => events.Saw(s => s.Paper == PaperState.Out)), "paper out");
                Assert.AreEqual(PaperState.Out, port.Status.Paper);
                Assert.AreEqual(false, port.Status.Online, "a printer without paper is off line");
                Assert.AreEqual(0, Sim.KavSimSetPrinter("COM1", "paper-out", 0));
                Assert.IsTrue(Sim.Eventually(() => events.Saw(s => s.Paper == PaperState.Ok && s.Online == true)),
                              "paper back");
            }
        }

        // A stopped service lets go of its ports (no monitor: the waits time out);
        // a killed one leaves its life sign to go stale (the monitor is gone: the
        // waits fail, and the port's thread must pause and wait again).
        [TestCase(false, MonitorState.None)]
        [TestCase(true, MonitorState.Gone)]
        public void StatusChangedGoesOnAcrossAMonitorRestart(bool killed, MonitorState between)
        {
            var events = new Recorder();
            using (Port port = Served("COM1", events))
            {
                if (killed) Assert.AreEqual(0, Sim.KavSimKillMonitor("COM1"));
                else Sim.KavSimStopMonitor();
                Assert.IsTrue(Sim.Eventually(() => port.Info().Monitor == between, 5000), "no monitor serves");
                Thread.Sleep(2 * Port.RetryPauseMs);  // the port's thread meets what the waits say then
                Assert.AreEqual(0, Sim.KavSimSetPrinter("COM1", "paper-out", 1));
                events.Clear();
                Assert.AreEqual(0, Sim.KavSimStartMonitor("COM1"));
                Assert.IsTrue(Sim.Eventually(() => events.Saw(s => s.Paper == PaperState.Out), 10000),
                              "the new monitor's posting of paper out");
                Assert.AreEqual(0, Sim.KavSimSetPrinter("COM1", "cover-open", 1));
                Assert.IsTrue(Sim.Eventually(() => events.Saw(s => s.CoverOpen == true)), "and the next change");
            }
        }

        [Test]
        public void DirectIOReturnsTheReplyBytes()
        {
            using (Port port = Served("COM1", null))
            {
                // The real-time status request (10 04 01): one status byte, its fixed bits 0x93 under 0x12.
                byte[] reply = port.DirectIO(new byte[] { 0x10, 0x04, 0x01 }, 2000, 1);
                Assert.AreEqual(1, reply.Length);
                Assert.AreEqual(0x12, reply[0] & 0x93);
                Assert.AreEqual(0, port.DirectIO(new byte[] { 0x1B, 0x40 }, 300, 0).Length, "no room, no reply");
            }
        }

        [Test]
        public void AFailedRequestThrowsItsCodeAndThePortsReason()
        {
            // COM7 has no device: the monitor cannot open it, and says why.
            using (var port = new Port("COM7", profile))
            {
                Assert.AreEqual(0, Sim.KavSimStartMonitor("COM7"));
                Assert.IsTrue(Sim.Eventually(() => port.Info().OpenReason.Length > 0), "the monitor tried the port");
                var e = Assert.Throws<KavLoifException>(() => port.DirectIO(new byte[] { 0x10, 0x04, 0x01 }, 1000, 1));
                Assert.AreEqual("VQLDirectIOEx", e.Call);
                Assert.AreEqual("COM7", e.Port);
                Assert.AreNotEqual(Native.VQL_OK, e.ResultCode);
                Assert.AreEqual(MonitorState.Serves, e.Info.Monitor);
                Assert.AreNotEqual(0u, e.Info.OpenError);
                Assert.AreEqual(e.Info.OpenReason, e.Reason);
                StringAssert.Contains(e.Reason, e.Message);
            }
        }

        [Test]
        public void BlocksAreCountedAndTheLastPortDeletesIt()
        {
            using (Port first = Served("COM1", null))
            {
                var second = new Port("COM1", profile);
                first.Dispose();
                Assert.IsNotNull(second.Info(), "the block stays while a port uses it");
                Assert.IsNotNull(Read(second));
                second.Dispose();
                Assert.IsNull(PortInfo.Of("COM1"), "the last port deleted the block");
                Assert.Throws<ObjectDisposedException>(() => second.ReadStatus());
            }
        }

        // The DLL fills as much of the record as the block's own profile needs: a port
        // that uses a block made from a profile with a larger extended area must not
        // pass the smaller record of its own profile.
        [Test]
        public void APortUsingAnotherProfilesBlockPassesARecordItCanHold()
        {
            Assert.AreEqual(0, Sim.KavSimAddPrinter("COM1"));
            Profile larger = Profile.Parse(System.IO.File.ReadAllText(Environment.GetEnvironmentVariable("KAV_DOTNET_PROFILE"))
                                               .Replace("ext-area 32", "ext-area 3000"));
            using (var first = new Port("COM1", larger))
            using (var second = new Port("COM1", profile))
            {
                Assert.AreEqual(16 - 1 + 3000, first.RecordSize, "its own block: its profile's size");
                Assert.AreEqual(Port.MaxRecordSize, second.RecordSize);
                Assert.AreEqual(0, Sim.KavSimStartMonitor("COM1"));
                Assert.IsTrue(Sim.Eventually(() => Read(second) != null && second.Status.Online == true));
            }
        }

        [Test]
        public void DisposeEndsTheEvents()
        {
            var events = new Recorder();
            Port port = Served("COM1", events);
            port.Dispose();
            Assert.AreEqual(0, Sim.KavSimSetPrinter("COM1", "paper-out", 1));
            Thread.Sleep(300);
            Assert.AreEqual(0, events.Count, "no event after Dispose");
        }
    }
}
