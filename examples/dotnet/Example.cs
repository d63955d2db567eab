// Example.cs - creates a port's block from a compiled profile, reads the
// printer's status once and deletes the block:
//
//   kavprofile compile stock:model-printer > model.hex
//   example_dotnet.exe PORT model.hex
//
// model.hex holds the hex lines that `kavprofile compile` prints (one per
// script, and the settings). Exit code: 0 when the status was read, 1 when a
// call failed, 2 for usage.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using KavLoif;

static class Example
{
    static byte[] Hex(string line)
    {
        var bytes = new List<byte>();
        foreach (string b in line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
            bytes.Add(byte.Parse(b, NumberStyles.HexNumber, CultureInfo.InvariantCulture));
        return bytes.ToArray();
    }

    static int Main(string[] args)
    {
        if (args.Length != 2 || args[0].Length == 0)
        {
            Console.Error.WriteLine("usage: example_dotnet PORT PROFILE.hex   (kavprofile compile FILE > PROFILE.hex)");
            return 2;
        }
        var p = new Dictionary<string, string>();
        foreach (string l in File.ReadAllLines(args[1]))
        {
            int sp = l.IndexOf(' ');
            if (!l.StartsWith("#") && sp > 0) p[l.Substring(0, sp)] = l.Substring(sp + 1);
        }
        string port = args[0], name = Native.BlockPrefix + port;
        int r = Native.VQLCreateComMemory(name, p["tag"].Trim('"'), ushort.Parse(p["monitor-interval"]),
                                          Hex(p["realtime-status"]), Hex(p["status"]), Hex(p["prelude"]),
                                          Hex(p["bitmap"]), p["cancel"] == "none" ? null : Hex(p["cancel"]),
                                          ushort.Parse(p["ext-area"]));
        Console.WriteLine("VQLCreateComMemory({0}) = {1}", name, r);
        if (r != Native.VQL_OK) return 1;
        // Kept between calls: a call with nothing new leaves the record as it was.
        byte[] record = new byte[Math.Max(Native.StatusRecordSize, 4096)];
        r = Native.VQLGetStatus(port, 0, record);
        Console.WriteLine("VQLGetStatus({0}) = {1}", port, r);
        if (r == Native.VQL_OK) Console.WriteLine("record bytes 0..15: {0}", BitConverter.ToString(record, 0, 16).Replace('-', ' '));
        Native.VQLDeleteComMemory(name);
        return r == Native.VQL_OK ? 0 : 1;
    }
}
