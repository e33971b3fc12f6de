// Exceptions crossing the DLL boundaries of the Windows build: thrown in zolv2.dll, in the
// test program, and passing through the frames of tavkscannererror.dll, they reach the caller
// as their own type, and the DLL's frames are cleaned up on the way. With i686 DWARF-2
// unwinding this holds only when every binary uses the one shared libgcc and libstdc++.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "mock_connection_handler.h"
#include "tavkscannererror/interface_brokers.h"
#include "tavkscannererror/iserver.h"
#include "tavkscannererror/server_marshaller.h"
#include "zolv2/connect_error.h"
#include "zolv2/stream_error.h"

namespace {

using qel::iface::tavkscannererror::InterfaceBrokers;
using qel::iface::tavkscannererror::IServer;
using qel::iface::tavkscannererror::MakeInterfaceBrokers;
using qel::iface::tavkscannererror::ServerMarshaller;
using qel::proglibs::zolv2::ConnectError;
using qel::proglibs::zolv2::StreamError;
using tavk_test::Int32Bytes;
using tavk_test::MockConnectionHandler;
using tavk_test::StreamOf;
using testing::_;
using testing::StrictMock;

// Thrown by the test program's own handler: a type the DLLs have never seen.
struct HandlerFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(DllExceptionsTest, ConnectErrorFromTheRuntimePassesThroughConnect) {
  // No server of the module is registered in this process or listening anywhere.
  try {
    IServer::Connect();
    FAIL() << "Connect with no server returned";
  } catch (const ConnectError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("TAVKSCANNERERROR"));
  }
}

TEST(DllExceptionsTest, StreamErrorFromTheRuntimePassesThroughDecode) {
  // Two bytes where a reference needs four: ByteStream::Read (zolv2.dll) throws inside
  // ServerMarshaller::Decode (tavkscannererror.dll), before the handler is asked anything.
  auto handler = std::make_shared<StrictMock<MockConnectionHandler>>();
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  EXPECT_THROW(ServerMarshaller::Decode(StreamOf({0x05, 0x00}), handler, brokers), StreamError);
  EXPECT_EQ(brokers.use_count(), 1);
}

TEST(DllExceptionsTest, ProgramExceptionUnwindsTheDllFramesBackToTheProgram) {
  // The DLL calls back into the program, which throws; the exception unwinds Decode's frames
  // and the copies of the record they held are released.
  auto handler = std::make_shared<MockConnectionHandler>();
  EXPECT_CALL(*handler, IsServer()).WillRepeatedly(testing::Return(false));
  EXPECT_CALL(*handler, GetOrCreateProxy(5, _))
      .WillOnce([](int, auto) -> std::shared_ptr<qel::proglibs::zolv2::IProxy> {
        throw HandlerFault("no proxy today");
      });
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  try {
    ServerMarshaller::Decode(StreamOf(Int32Bytes(5)), handler, brokers);
    FAIL() << "Decode returned although the handler threw";
  } catch (const HandlerFault& e) {
    EXPECT_STREQ(e.what(), "no proxy today");
  }
  EXPECT_EQ(brokers.use_count(), 1);
}

}  // namespace
