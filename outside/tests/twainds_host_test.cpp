// What the data source tells an application for each answer of the host
// and the driver: the TWAIN condition that says what happened, so the
// application's own text for it fits.
#include <gtest/gtest.h>

#include "HostBackend.h"
#include "HalClient.h"
#include "platform/comserver.h"

namespace {

TEST(HostBackendConditions, EachAnswerHasTheConditionThatFitsIt) {
  struct Row {
    const char* name;
    HRESULT hr;
    LONG driverError;
    TW_UINT16 condition;
  };
  const Row rows[] = {
      {"done", S_OK, 0, TWCC_SUCCESS},
      {"the host ended during the call", px::kComServerUnavailable, 0, TWCC_CHECKDEVICEONLINE},
      {"the host ended before it", RPC_E_DISCONNECTED, 0, TWCC_CHECKDEVICEONLINE},
      {"another client holds the scanner", pxscan::kHalBusy, 0, TWCC_MAXCONNECTIONS},
      {"this user's share of the host is used up", px::kComQuotaExceeded, 0, TWCC_LOWMEMORY},
      {"the host has no file left to give", px::kComOutOfDescriptors, 0, TWCC_LOWMEMORY},
      {"the host holds too many connections", px::kComServerTooBusy, 0, TWCC_MAXCONNECTIONS},
      {"a request larger than the host takes", px::kComRequestTooLarge, 0, TWCC_BADVALUE},
      {"a jam", E_FAIL, 2, TWCC_PAPERJAM},
      {"the feeder empty", E_FAIL, 7, TWCC_NOMEDIA},
      {"the scanner did not answer in time", E_FAIL, 0x8001, PXDS_TWCC_TIMEOUT},
      {"anything else", E_FAIL, 0, TWCC_OPERATIONERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HostBackend::ConditionOf(row.hr, row.driverError), row.condition);
  }
}

}  // namespace
