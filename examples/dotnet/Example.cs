// Example.cs - a .NET program with KavLoif.Net.dll: makes a port's block from
// a compiled profile, reads the printer's status once in named fields, and
// with "watch" prints every change for a while:
//
//   kavprofile compile stock:model-printer > model.hex
//   example_dotnet.exe PORT model.hex [watch SECONDS]
//
// Ship KavLoif.Net.dll beside the program and the two DLLs in x86\ and x64\
// below it: the library loads the one of the process's word size. Exit code:
// 0 when the status was read, 1 when a call failed, 2 for usage.
using System;
using System.Threading;
using KavLoif;

static class Example
{
    static int Main(string[] args)
    {
        bool watch = args.Length == 4 && args[2] == "watch";
        int seconds = 0;
        if ((args.Length != 2 && !watch) || (watch && !int.TryParse(args[3], out seconds)))
        {
            Console.Error.WriteLine("usage: example_dotnet PORT PROFILE.hex [watch SECONDS]   (kavprofile compile FILE > PROFILE.hex)");
            return 2;
        }
        try
        {
            using (var port = new Port(args[0], Profile.Load(args[1])))
            {
                Console.WriteLine("{0}: {1}", port.Name, port.ReadStatus());
                if (!watch) return 0;
                port.StatusChanged += (sender, e) => Console.WriteLine("{0}: {1}", port.Name, e.Status);
                Thread.Sleep(TimeSpan.FromSeconds(seconds));
                return 0;
            }
        }
        catch (KavLoifException e)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
