// The names of a block's request and state bits, taken from the constants of
// the public header so that a bit added there is named here or nowhere: the
// block explainer and kavblock print their flag words from this one table.
#include <cstdio>
#include <string>

#include "KavLoif.h"
#include "KavLoifProfile.h"

namespace kav::profile {
namespace {

constexpr FlagName kRequestNames[] = {
    {VQL_REQ_DIRECT_IO, "DIRECT_IO"},       {VQL_REQ_ENABLE_ASB, "ENABLE_ASB"},
    {VQL_REQ_UNTIL_NUL, "UNTIL_NUL"},       {VQL_REQ_DETACH, "DETACH"},
    {VQL_REQ_RESET, "RESET"},               {VQL_REQ_RELEASE_PORT, "RELEASE_PORT"},
    {VQL_REQ_CANCEL_ERROR, "CANCEL_ERROR"}, {VQL_REQ_DIRECT_IO_EX, "DIRECT_IO_EX"},
    {VQL_REQ_NO_PRELUDE, "NO_PRELUDE"},     {VQL_REQ_RTS_OFFLINE, "RTS_OFFLINE"}};

constexpr FlagName kStateNames[] = {
    {VQL_ST_NO_STATUS, "NO_STATUS"},   {VQL_ST_BUSY, "BUSY"},           {VQL_ST_HOLD, "HOLD"},
    {VQL_ST_DATA_READY, "DATA_READY"}, {VQL_ST_NOTICE, "NOTICE"},       {VQL_ST_PORT_OPEN, "PORT_OPEN"},
    {VQL_ST_REOPEN_ACK, "REOPEN_ACK"}, {VQL_ST_REOPEN, "REOPEN"},       {VQL_ST_SCN_READY, "SCN_READY"},
    {VQL_ST_SERVED, "SERVED"},         {VQL_ST_DELETING, "DELETING"}};

}  // namespace

std::span<const FlagName> RequestFlagNames() { return kRequestNames; }
std::span<const FlagName> StateFlagNames() { return kStateNames; }

std::string FlagWords(std::uint16_t value, std::span<const FlagName> names) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", value);
  std::string s = hex;
  for (const FlagName& n : names)
    if (value & n.bit) s += std::string(" ") + n.name;
  return s;
}

}  // namespace kav::profile
