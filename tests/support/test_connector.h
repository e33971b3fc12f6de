// TestConnector: a connector of no module, whose protected operations tests may call, and
// whose address a test can name in a registration of its own.
//
// Owned by the test (by std::shared_ptr or as a member that outlives its registration).
// Thread-safe as far as the runtime's Connector is.
#ifndef TESTS_SUPPORT_TEST_CONNECTOR_H_
#define TESTS_SUPPORT_TEST_CONNECTOR_H_

#include "zolv2/connector.h"

namespace tavk_test {

class TestConnector : public qel::proglibs::zolv2::Connector {
 public:
  TestConnector() = default;
  TestConnector(const TestConnector&) = delete;
  TestConnector& operator=(const TestConnector&) = delete;

  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;
};

}  // namespace tavk_test

#endif  // TESTS_SUPPORT_TEST_CONNECTOR_H_
