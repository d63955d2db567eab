#include "monitor/monitor.h"

#include <algorithm>
#include <cstring>

#include "KavLoif.h"
#include "commem/companion.h"
#include "platform/win32.h"

namespace kav::mon {
namespace {

constexpr DWORD kMaxPortsValue = 4096;
constexpr DWORD kMaxAddressValue = 64;

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0; }

}  // namespace

bool ParsePortList(const std::string& text, std::vector<std::string>& ports, std::string& error) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    // In "COM1;LPT1" the first name runs from 0 to 4; the separator at 4 is then skipped and the
    // next name starts at 5.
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
  // The caller's list is replaced only here, so a failed parse leaves it as it was.
  ports = std::move(out);
  return true;
}

namespace {

// A text value under the monitor's key, at most `most` bytes. False when the
// key or the value is missing (error empty) or the value is no such text.
bool ReadConfigText(const char* value, DWORD most, bool multi, std::string& text, std::string& error) {
  error.clear();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  std::vector<char> buffer(most + 1, 0);
  DWORD type = 0;
  DWORD size = most;
  const LSTATUS rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  // A value longer than `most` ends here too, because the query then returns ERROR_MORE_DATA: it
  // is refused, not cut short.
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && !(multi && type == REG_MULTI_SZ))) {
    error = std::string("the registry value ") + value + " is not a text of at most " + std::to_string(most) + " bytes";
    return false;
  }
  if (size > most) size = most;
  // The explicit size keeps embedded zero bytes, at which ParsePortList splits a REG_MULTI_SZ.
  text.assign(buffer.data(), size);
  return true;
}

}  // namespace

bool ReadRegistryPorts(std::vector<std::string>& ports, std::string& error) {
  std::string text;
  return ReadConfigText(kPortsValue, kMaxPortsValue, true, text, error) && ParsePortList(text, ports, error);
}

bool ReadRegistryMetricsAddress(std::string& text, std::string& error) {
  if (!ReadConfigText(kMetricsAddressValue, kMaxAddressValue, false, text, error)) return false;
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());  // the terminator and anything after it
  return true;
}

Monitor::Monitor(std::vector<std::string> ports, Timing timing, PortWorker::LogFn log) {
  for (auto& p : ports) workers_.push_back(std::make_unique<PortWorker>(std::move(p), timing, log));
}

Monitor::~Monitor() { Stop(); }

void Monitor::CreateBlocksFrom(const BlockRecipe& recipe) {
  for (auto& w : workers_) w->CreateBlocksFrom(recipe);
}

void Monitor::LookAsSessionZero() {
  for (auto& w : workers_) w->LookAsSessionZero();
}

void Monitor::TrustSessionNotices(DWORD fallbackMs) {
  for (auto& w : workers_) w->TrustSessionNotices(fallbackMs);
}

void Monitor::SessionsChanged() {
  for (auto& w : workers_) w->SessionsChanged();
}

void Monitor::ReportTo(EventSink* sink) {
  for (auto& w : workers_) w->ReportTo(sink);
}

void Monitor::Start() {
  // A second Start while threads run does nothing; Stop empties the list, so a later Start works
  // again.
  if (!threads_.empty()) return;
  stop_ = false;
  // Manual reset: one SetEvent wakes every waiting thread and stays set for those that wait later.
  stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // without it a worker's wait ends by its length
  for (auto& w : workers_) {
    PortWorker* worker = w.get();
    worker->StopOn(stopEvent_);
    threads_.emplace_back([this, worker] {
      while (!stop_.load(std::memory_order_acquire)) {
        worker->Step();
        worker->Publish();
      }
      worker->Shutdown();  // on its own thread: the port's mutex belongs to it
      worker->Publish();
    });
  }
  // A worker's pass may talk to the printer for seconds: the life signs are
  // renewed beside the passes too.
  threads_.emplace_back([this] {
    while (!stop_.load(std::memory_order_acquire)) {
      for (auto& w : workers_) w->Beat();
      // A failed wait returns at once, so the Sleep keeps this loop from spinning.
      if (!stopEvent_ || WaitForSingleObject(stopEvent_, kLifeSignPeriodMs) == WAIT_FAILED) Sleep(kLifeSignPeriodMs);
    }
  });
}

void Monitor::Stop() {
  // The flag goes up before the event, so a thread woken by the event finds it set and leaves its
  // loop.
  stop_.store(true, std::memory_order_release);
  if (stopEvent_) SetEvent(stopEvent_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Closed only after the joins, since the threads wait on this handle.
  if (stopEvent_) CloseHandle(stopEvent_);
  stopEvent_ = nullptr;
}

}  // namespace kav::mon
