// Profile.cs - a compiled printer profile: the byte strings and settings that
// make a port's block, and the meanings that decode its status records. Read
// from the text that `kavprofile compile FILE` prints (one "key value" line
// each; '#' lines are comments). The text comes from a file the program
// names, so every value is checked and a bad one refused with its line.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;

namespace KavLoif
{
    public sealed class Profile
    {
        public string Tag { get; private set; }
        public ushort MonitorInterval { get; private set; }
        public ushort ReadWaitTimeout { get; private set; }
        public ushort ExtAreaLength { get; private set; }
        public byte[] RealTimeStatusScript { get; private set; }
        public byte[] StatusScript { get; private set; }
        public byte[] PreludeScript { get; private set; }
        public byte[] BitMap { get; private set; }
        public byte[] CancelScript { get; private set; }  // null: the profile has none
        public byte[] Meanings { get; private set; }      // null: every field decodes as unknown

        // The bytes that every caller's status record must hold.
        public int RecordSize
        {
            get
            {
                int n = StatusScript.Length > 1 ? StatusScript[1] : 0;
                return Math.Max(Math.Max(Native.StatusRecordSize, n), n - 1 + ExtAreaLength);
            }
        }

        public static Profile Load(string path) { return Parse(File.ReadAllText(path)); }

        static readonly string[] Keys = { "monitor-interval", "read-wait-timeout", "ext-area", "tag", "realtime-status",
                                          "status", "prelude", "bitmap", "cancel", "meanings" };

        public static Profile Parse(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            var values = new Dictionary<string, string>();
            var lineOf = new Dictionary<string, int>();
            string[] lines = text.Replace("\r\n", "\n").Split('\n');
            for (int i = 0; i < lines.Length; ++i)
            {
                string l = lines[i].Trim();
                if (l.Length == 0 || l[0] == '#') continue;
                int sp = l.IndexOf(' ');
                string key = sp < 0 ? l : l.Substring(0, sp);
                if (Array.IndexOf(Keys, key) < 0) throw Bad(i + 1, "unknown key '" + key + "'");
                if (values.ContainsKey(key)) throw Bad(i + 1, "'" + key + "' given twice");
                values[key] = sp < 0 ? "" : l.Substring(sp + 1).Trim();
                lineOf[key] = i + 1;
            }
            foreach (string k in Keys)
                if (!values.ContainsKey(k)) throw new FormatException("the profile has no '" + k + "' line");
            Func<string, ushort> number = k =>
            {
                ushort v;
                if (!ushort.TryParse(values[k], NumberStyles.None, CultureInfo.InvariantCulture, out v))
                    throw Bad(lineOf[k], "'" + k + "' is not a number from 0 to 65535");
                return v;
            };
            Func<string, bool, byte[]> bytes = (k, mayBeNone) =>
            {
                if (mayBeNone && values[k] == "none") return null;
                byte[] b = Hex(values[k]);
                if (b == null || b.Length == 0) throw Bad(lineOf[k], "'" + k + "' is not hex bytes");
                return b;
            };
            var p = new Profile
            {
                MonitorInterval = number("monitor-interval"),
                ReadWaitTimeout = number("read-wait-timeout"),
                ExtAreaLength = number("ext-area"),
                Tag = Text(values["tag"], lineOf["tag"]),
                RealTimeStatusScript = bytes("realtime-status", false),
                StatusScript = bytes("status", false),
                PreludeScript = bytes("prelude", false),
                BitMap = bytes("bitmap", false),
                CancelScript = bytes("cancel", true),
                Meanings = bytes("meanings", true),
            };
            return p;
        }

        static FormatException Bad(int line, string what)
        {
            return new FormatException(string.Format("profile line {0}: {1}", line, what));
        }

        static byte[] Hex(string s)
        {
            var b = new List<byte>();
            foreach (string t in s.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
            {
                byte v;
                if (t.Length != 2 || !byte.TryParse(t, NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out v))
                    return null;
                b.Add(v);
            }
            return b.ToArray();
        }

        // A quoted text with the escapes \" \\ and \ooo (three octal digits).
        static string Text(string s, int line)
        {
            if (s.Length < 2 || s[0] != '"' || s[s.Length - 1] != '"') throw Bad(line, "'tag' is not a quoted text");
            var sb = new StringBuilder();
            for (int i = 1; i < s.Length - 1; ++i)
            {
                char c = s[i];
                if (c != '\\') { sb.Append(c); continue; }
                if (i + 1 >= s.Length - 1) throw Bad(line, "'tag' ends inside an escape");
                char n = s[i + 1];
                if (n == '"' || n == '\\') { sb.Append(n); ++i; continue; }
                int code = IsOctal(s, i + 1) ? Convert.ToInt32(s.Substring(i + 1, 3), 8) : -1;
                if (code < 0 || code > 0xFF) throw Bad(line, "'tag' has a bad escape");
                sb.Append((char)code);
                i += 3;
            }
            return sb.ToString();
        }

        static bool IsOctal(string s, int at)
        {
            if (at + 3 > s.Length - 1) return false;
            for (int k = at; k < at + 3; ++k)
                if (s[k] < '0' || s[k] > '7') return false;
            return true;
        }
    }
}
