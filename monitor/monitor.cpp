#include "monitor/monitor.h"

#include <algorithm>
#include <cstring>

#include "platform/win32.h"

namespace kav::mon {
namespace {

constexpr std::size_t kMaxPortName = 109;
constexpr DWORD kMaxPortsValue = 4096;
constexpr const char* kPrefixes[] = {"ZURID", "COM", "LPT", "NET"};

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }

}  // namespace

bool ValidPortName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPortName) return false;
  if (!std::all_of(name.begin(), name.end(), IsAlnum)) return false;
  for (const char* p : kPrefixes)
    if (name.compare(0, std::strlen(p), p) == 0 && name.size() > std::strlen(p)) return true;
  return false;
}

bool ParsePortList(const std::string& text, std::vector<std::string>& ports, std::string& error) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !IsSeparator(text[j])) ++j;
    const std::string name = text.substr(i, j - i);
    if (!ValidPortName(name)) {
      error = "not a port name: \"" + name + "\" (COMn, LPTn, ZURIDnnn or NETname, letters and digits only)";
      return false;
    }
    if (std::find(out.begin(), out.end(), name) != out.end()) {
      error = "port named twice: " + name;
      return false;
    }
    out.push_back(name);
    i = j;
  }
  if (out.empty()) {
    error = "no port named";
    return false;
  }
  ports = std::move(out);
  return true;
}

bool ReadRegistryPorts(std::vector<std::string>& ports, std::string& error) {
  error.clear();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::vector<char> buffer(kMaxPortsValue + 1, 0);
  DWORD type = 0;
  DWORD size = kMaxPortsValue;
  const LSTATUS rc = RegQueryValueExA(key, kPortsValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
    error = std::string("the registry value ") + kPortsValue + " is not a text of at most 4096 bytes";
    return false;
  }
  if (size > kMaxPortsValue) size = kMaxPortsValue;
  return ParsePortList(std::string(buffer.data(), size), ports, error);
}

Monitor::Monitor(std::vector<std::string> ports, Timing timing, PortWorker::LogFn log) {
  for (auto& p : ports) workers_.push_back(std::make_unique<PortWorker>(std::move(p), timing, log));
}

Monitor::~Monitor() { Stop(); }

void Monitor::CreateBlocksFrom(const BlockRecipe& recipe) {
  for (auto& w : workers_) w->CreateBlocksFrom(recipe);
}

void Monitor::Start() {
  if (!threads_.empty()) return;
  stop_ = false;
  for (auto& w : workers_) {
    PortWorker* worker = w.get();
    threads_.emplace_back([this, worker] {
      while (!stop_.load(std::memory_order_acquire)) worker->Step();
      worker->Shutdown();  // on its own thread: the port's mutex belongs to it
    });
  }
}

void Monitor::Stop() {
  stop_.store(true, std::memory_order_release);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace kav::mon
