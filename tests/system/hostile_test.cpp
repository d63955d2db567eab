// Hostile shared memory under Wine: while one process calls every export on
// its block, over and over, a second process writes random values into the
// block's header and answers its requests carelessly (tests/system/
// kavscribble.cpp). Both paths: the Windows NT one, and the in-process one
// through a copy of the program that Wine runs as a Windows 98 program (its
// port is KAV_HOSTILE_PORT, a printer simulator's port, when that is set, and
// otherwise a port that does not exist). No crash, every call returns within
// its bound with a documented result (tests/system/kavhostile.cpp).
#include <cstdlib>
#include <iostream>
#include <string>

#include "support.h"
#include "wine_settings.h"

namespace {

using systest::Companion;
using systest::Win98Copy;

constexpr DWORD kRunMs = 20000;

void RunBeside(const std::string& exe, const std::string& port, const char* platform) {
  const std::string block = std::string(VQL_BLOCK_PREFIX) + port;
  Companion app(exe, port + " " + std::to_string(kRunMs));
  ASSERT_TRUE(app.Started());
  ASSERT_TRUE(app.WaitFor("ready", 20000));
  // On Windows NT it stays on as a plain monitor for the application's last
  // calls and its deletion.
  const bool nt = std::string(platform) == "2";
  Companion scribbler("kavscribble.exe", block + " " + std::to_string(kRunMs - 2000) + " " +
                                             std::to_string(GetCurrentProcessId() * 2654435761u) + " " +
                                             (nt ? std::to_string(kRunMs + 60000) : std::string("0")));
  ASSERT_TRUE(scribbler.Started());
  const systest::Output out = app.Finish(kRunMs + 90000);
  const systest::Output peer = scribbler.Finish(30000);
  std::cout << out.text << peer.text;
  EXPECT_EQ(out.exitCode, 0u) << out.text;
  EXPECT_NE(out.text.find(std::string("platform ") + platform), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\nok "), std::string::npos) << out.text;
  EXPECT_EQ(peer.exitCode, 0u) << peer.text;
  EXPECT_NE(peer.text.find("scribbled "), std::string::npos) << peer.text;
}

TEST(HostileBlock, WindowsNtPathSurvivesAScribblingPeer) {
  RunBeside("kavhostile.exe", systest::UniqueName("HOSTNT"), "2");
}

TEST(HostileBlock, InProcessPathSurvivesAScribblingPeer) {
  Win98Copy copy("kavhostile.exe");
  ASSERT_TRUE(copy.Ok());
  const char* simulated = std::getenv("KAV_HOSTILE_PORT");
  // A name that CreateFileA cannot take for any device of this machine.
  const std::string port = simulated && *simulated ? simulated : systest::UniqueName("COMX");
  RunBeside(copy.Name(), port, "1");
}

}  // namespace
