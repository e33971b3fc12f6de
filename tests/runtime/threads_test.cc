// The runtime's tables and in-process pair under several threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "connection/client_connection.h"
#include "connection/server_connection.h"
#include "core/serial_raises.h"
#include "core/server_registry.h"
#include "core/shard_owners.h"
#include "inprocess/in_process_transport.h"
#include "runtime_fakes.h"

namespace zolv2_test {
namespace {

using qel::proglibs::zolv2::detail::ClientConnection;
using qel::proglibs::zolv2::detail::GetServerRegistry;
using qel::proglibs::zolv2::detail::InProcessTransport;
using qel::proglibs::zolv2::detail::SerialRaises;
using qel::proglibs::zolv2::detail::ServerConnection;
using qel::proglibs::zolv2::detail::ShardOwners;

const std::vector<std::string> kModules = {"first"};
constexpr int kThreads = 6;

// Runs `body(thread index)` on kThreads threads released together.
void RunTogether(const std::function<void(int)>& body) {
  // `mutex` guards `started`. The locals are captured by reference, which holds because every
  // thread is joined before this function returns.
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value, since the loop changes it while the threads start.
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also lets through a thread that arrives after the notification.
        go.wait(lock, [&] { return started; });
      }
      // Runs outside the lock; otherwise the bodies would take turns instead of overlapping.
      body(i);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  // Joining makes everything the bodies wrote visible to the caller, so tests may read plain
  // variables and vectors afterwards.
  for (std::thread& thread : threads) thread.join();
}

class ThreadsTest : public testing::Test {
 protected:
  // `FakeStub::live` is shared by all tests, so each one compares it with the level it started
  // from.
  void SetUp() override { live_before_ = FakeStub::live; }
  void TearDown() override {
    // Closing releases the stubs still filed, which has to happen before they are counted.
    server_->Close();
    EXPECT_EQ(FakeStub::live, live_before_) << "stubs outlived their connection";
  }

  std::shared_ptr<ServerConnection> server_ = ServerConnection::Create("THREADS", kModules);
  int live_before_ = 0;
  int identity_ = 0;
};

TEST_F(ThreadsTest, ConcurrentHandOutsOfOneObjectShareOneStub) {
  std::atomic<int> made{0};
  // Sized beforehand so that each thread writes only its own slot and needs no lock.
  std::vector<std::shared_ptr<IStub>> got(kThreads);
  RunTogether([&](int i) {
    got[i] = server_->GetOrCreateStub(&identity_, "Server", [&](void* identity, int id, auto h) {
      // Several threads may find no stub and run the factory at the same time, so `made` can be
      // anything from 1 to 6. Only one result is filed.
      ++made;
      h->GetModuleId("first");
      return std::make_shared<FakeStub>(identity, id, h);
    });
  });

  for (const auto& stub : got) EXPECT_EQ(stub, got[0]);
  // The filed stub starts at 1 and the five other hand-outs raise it to 6, whichever thread won.
  EXPECT_EQ(static_cast<FakeStub&>(*got[0]).count(), kThreads);
  EXPECT_EQ(server_->StubCountForTesting(), 1);
  EXPECT_GE(made, 1);
  got.clear();
  // With `got` emptied only the table still owns a stub, hence exactly one more than at the start.
  EXPECT_EQ(FakeStub::live, live_before_ + 1) << "stubs that lost the race are gone";
}

TEST_F(ThreadsTest, CountChangesOfOneStubComeOneAtATime) {
  // FakeStub's count is a plain int: overlapping changes are a data race the sanitizer sees.
  FakeStub::went_negative = false;
  RunTogether([&](int) {
    for (int n = 0; n < 200; ++n) {
      std::shared_ptr<IStub> stub =
          server_->GetOrCreateStub(&identity_, "Server", [](void* identity, int id, auto h) {
            return std::make_shared<FakeStub>(identity, id, h);
          });
      // Each round takes one reference and gives one back, so the count may fall to zero at any
      // moment and the next hand-out then files a new stub. After all 1200 rounds nothing is left.
      server_->DecreaseStubReferenceCount(stub, 1, "Server");
    }
  });
  EXPECT_FALSE(FakeStub::went_negative);
  EXPECT_EQ(server_->StubCountForTesting(), 0);
}

TEST_F(ThreadsTest, ConcurrentCallsOverOnePairEachGetTheirOwnReply) {
  int identity = 0;
  auto connector = std::make_shared<TestConnector>();
  connector->RegisterServerImpl(
      "THREADS", false, "Root", &identity,
      [](void* i, int id, std::shared_ptr<ConnectionHandler> h) {
        // Echoes the method number back.
        return std::make_shared<FakeStub>(i, id, std::move(h),
                                          [](FakeStub&, auto request, auto h2) {
                                            // Skips the module byte; the object id was consumed
                                            // before the stub was called, so the next four bytes
                                            // are the method number.
                                            request->Read(1);
                                            auto reply = h2->Allocate(4);
                                            reply->Write(request->Read(4), 4);
                                            return reply;
                                          });
      },
      kModules);
  std::shared_ptr<ConnectionHandler> client = connector->ConnectImpl("THREADS", "", kModules);
  std::atomic<int> wrong{0};
  RunTogether([&](int i) {
    for (int n = 0; n < 100; ++n) {
      // Thread 2 in round 5 sends 2005. As `n` stays below 100, no two calls share a number, and a
      // reply delivered to the wrong caller is noticed.
      const int method = i * 1000 + n;
      auto reply = client->Send(MakeRequest(client, 0, 0, method), true);
      if (!reply || qel::proglibs::zolv2::IntMarshaller::Decode(reply, client) != method) ++wrong;
    }
  });
  EXPECT_EQ(wrong, 0);
  client.reset();
  connector->UnregisterServerImpl();
}

TEST_F(ThreadsTest, ProxiesComingAndGoingLeaveNoEntries) {
  auto client = ClientConnection::Create(
      std::make_unique<InProcessTransport>(ServerConnection::Create("THREADS", kModules)),
      kModules);
  std::atomic<int> made{0};
  RunTogether([&](int) {
    for (int n = 0; n < 200; ++n) {
      // The proxy dies at the end of each round unless another thread holds it too. Its removal
      // can then cross with the filing of a new proxy for id 7.
      std::shared_ptr<IProxy> proxy = client->GetOrCreateProxy(7, [&](int id, auto h) {
        ++made;
        return std::make_shared<FakeProxy>(id, h);
      });
      if (proxy->GetId() != 7) ADD_FAILURE() << "proxy of id " << proxy->GetId();
    }
  });
  EXPECT_GE(made, 1);
  // Whatever the interleaving, the last proxy to die must find and erase its own entry.
  EXPECT_EQ(client->ProxyEntryCountForTesting(), 0);
}

TEST_F(ThreadsTest, LookupsWhileStubsComeAndGoFindLiveStubsOnly) {
  // Half the threads file and release stubs of their own object, the other half look ids up:
  // a lookup finds either nothing or a stub still whole (the sanitizers watch the tables).
  std::vector<int> identities(kThreads);
  std::atomic<int> wrong{0};
  RunTogether([&](int i) {
    for (int n = 0; n < 300; ++n) {
      // Threads 0, 2 and 4 file and release; threads 1, 3 and 5 look up.
      if (i % 2 == 0) {
        std::shared_ptr<IStub> stub =
            server_->GetOrCreateStub(&identities[i], "Server", [](void* identity, int id, auto h) {
              return std::make_shared<FakeStub>(identity, id, h);
            });
        server_->DecreaseStubReferenceCount(stub, 1, "Server");
      } else {
        for (int id = 1; id < 2 * kThreads; ++id) {
          // The lookup takes no reference, so there is nothing to give back. `found` is an owner,
          // which keeps the stub whole for the `GetId` call even if it leaves the table meanwhile.
          std::shared_ptr<IStub> found = server_->GetStub(id);
          if (found && found->GetId() != id) ++wrong;
        }
      }
    }
  });
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server_->StubCountForTesting(), 0);
}

TEST_F(ThreadsTest, ConcurrentHandOutsOfOneLiveProxyRaiseItsCountOnceEach) {
  auto client = ClientConnection::Create(
      std::make_unique<InProcessTransport>(ServerConnection::Create("THREADS", kModules)),
      kModules);
  auto factory = [](int id, auto h) { return std::make_shared<FakeProxy>(id, h); };
  // Held throughout, so the entry never dies and the factory is not needed again.
  std::shared_ptr<IProxy> held = client->GetOrCreateProxy(7, factory);
  RunTogether([&](int) {
    for (int n = 0; n < 200; ++n) {
      if (client->GetOrCreateProxy(7, factory) != held) ADD_FAILURE() << "a second proxy for 7";
    }
  });
  // Each hand-out raises the count although its pointer is dropped at once: 1 for the making plus
  // 6 times 200 gives 1201.
  EXPECT_EQ(static_cast<FakeProxy&>(*held).count(), 1 + kThreads * 200);
}

// Withdrawing a registration must not return while the runtime still makes a root stub through
// its factory: the factory's connector may be gone right after. The factory is let go either by
// the unregistering thread's wait (the fix) or by its return (the fault), and tells which.
TEST(SerialRaisesTest, RaisesFromManyThreadsAreEachAppliedOnceAndNeverTwoAtATime) {
  const int raises_per_thread[] = {1, 100, 5000};
  for (int raises : raises_per_thread) {
    SCOPED_TRACE(std::to_string(raises) + " raises per thread");
    SerialRaises serial;
    // A plain int: applications that overlapped would be a data race the sanitizer sees.
    long applied = 0;
    std::atomic<bool> applying{false};
    std::atomic<bool> overlapped{false};
    RunTogether([&](int) {
      for (int n = 0; n < raises; ++n) {
        serial.Raise([&](std::uint64_t count) {
          // `exchange` returns the former value, so true means another thread is still inside its
          // application.
          if (applying.exchange(true)) overlapped = true;
          // Adds the count handed in, not 1 per call, so the total stays right even if one
          // application covers several raises.
          applied += static_cast<long>(count);
          applying = false;
        });
      }
    });
    // Every raise must be applied by the time the threads are joined, whichever thread applied it:
    // 100 per thread gives 600.
    EXPECT_EQ(applied, static_cast<long>(kThreads) * raises) << "once the raisers returned";
    EXPECT_FALSE(overlapped);
  }
}

TEST(ShardOwnersTest, ThreadsGetOwnersOfTheirShardThatOwnTheObjectApart) {
  // Counts through a pointer, since the number has to be read after the object is gone.
  struct Tracked {
    explicit Tracked(std::atomic<int>* count) : destroyed(count) {}
    ~Tracked() { ++*destroyed; }
    std::atomic<int>* destroyed;
  };
  std::atomic<int> destroyed{0};
  auto object = std::make_shared<Tracked>(&destroyed);
  std::vector<std::shared_ptr<Tracked>> got(kThreads);
  std::vector<int> same_owner_again(kThreads);  // not vector<bool>: its bits share words
  {
    ShardOwners<Tracked> owners;
    RunTogether([&](int i) {
      got[i] = owners.ForThisThread(object);
      std::shared_ptr<Tracked> again = owners.ForThisThread(object);
      // When neither pointer comes before the other, both have the same control block, so they
      // share one owner.
      same_owner_again[i] = !again.owner_before(got[i]) && !got[i].owner_before(again);
    });
    // A null object gives a null owner. The block then ends `owners`, so that the checks below
    // rest on `got` and `object` alone.
    EXPECT_FALSE(owners.ForThisThread(nullptr));
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(got[i], object);
    EXPECT_TRUE(got[i].owner_before(object) || object.owner_before(got[i]))
        << "the owner counts apart from the object's own pointer";
    EXPECT_TRUE(same_owner_again[i]) << "a thread's calls share its shard's owner";
  }
  // Drops the original pointer; from here on only the handed out owners can keep the object.
  object.reset();
  EXPECT_EQ(destroyed, 0) << "the owners handed out keep the object";
  got.clear();
  EXPECT_EQ(destroyed, 1);
}

TEST(RegistryThreadsTest, UnregisteringWaitsForARootStubBeingMade) {
  auto server = std::make_shared<TestConnector>();
  auto client = std::make_shared<TestConnector>();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;  // guarded by mutex, as are the three below
  bool release = false;
  bool unregistered = false;
  bool unregisteredWhileMaking = false;
  int identity = 0;
  server->RegisterServerImpl(
      "WAITING", false, "Root", &identity,
      [&](void* object, int id, std::shared_ptr<ConnectionHandler> handler) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting releases the mutex, so `letGo` can take it while the factory is held open here.
        changed.wait(lock, [&] { return release; });
        // True only if `UnregisterServerImpl` returned while this factory call was still running.
        unregisteredWhileMaking = unregistered;
        return std::make_shared<FakeStub>(object, id, std::move(handler),
                                          [](FakeStub&, auto, auto h) { return h->Allocate(0); });
      },
      kModules);
  auto letGo = [&](bool done) {
    std::lock_guard<std::mutex> lock(mutex);
    // Never goes back to false, whichever order the two calls of `letGo` come in.
    unregistered = unregistered || done;
    release = true;
    changed.notify_all();
  };
  // Called when unregistering starts to wait. Without it the test would hang: the factory waits
  // for `release`, and the unregistering thread waits for the factory.
  GetServerRegistry().SetUnregisterWaitsHookForTesting([&] { letGo(false); });

  std::shared_ptr<ConnectionHandler> handler = client->ConnectImpl("WAITING", "", kModules);
  // The root stub is made on the first request, not on connecting, so this call enters the
  // factory. It needs its own thread because it blocks there.
  std::thread caller([&] { EXPECT_TRUE(handler->Send(MakeRequest(handler, 0, 0, 0), true)); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Unregistering may start only once the factory is running; earlier, there would be nothing to
    // wait for.
    changed.wait(lock, [&] { return entered; });
  }
  std::thread unregistering([&] {
    server->UnregisterServerImpl();
    letGo(true);
  });
  caller.join();
  unregistering.join();
  // The hook refers to this test's locals, so it must be cleared before they go out of scope.
  GetServerRegistry().SetUnregisterWaitsHookForTesting(nullptr);
  EXPECT_FALSE(unregisteredWhileMaking) << "the registration was withdrawn during a factory call";
  EXPECT_FALSE(GetServerRegistry().Find("WAITING"));
}

}  // namespace
}  // namespace zolv2_test
