// The object tables as both connection ends expose them: stubs on a server end, proxies on a
// client end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/client_connection.h"
#include "connection/server_connection.h"
#include "inprocess/in_process_transport.h"
#include "runtime_fakes.h"

namespace zolv2_test {
namespace {

using qel::proglibs::zolv2::StubFactory;
using qel::proglibs::zolv2::detail::ClientConnection;
using qel::proglibs::zolv2::detail::InProcessTransport;
using qel::proglibs::zolv2::detail::ServerConnection;

const std::vector<std::string> kModules = {"first", "second", "third"};

// Each test gets a new connection, so its table starts empty and the first stub it files has id 1.
// The addresses of `a_` and `b_` serve as object identities; their values are not used.
class StubTableTest : public testing::Test {
 protected:
  // The table owns its stubs, and each stub is given a shared_ptr to the connection, so the two
  // could keep each other alive. Closing ends that for whatever a test leaves filed.
  void TearDown() override { server_->Close(); }

  // A factory that records its calls and makes FakeStubs.
  StubFactory Factory(std::function<void(FakeStub&)> on_destroy = {}) {
    // `on_destroy` is copied into the lambda, but whatever it captured by reference must outlive
    // the stub, since it runs when the stub dies.
    return [this, on_destroy](void* identity, int id, std::shared_ptr<ConnectionHandler> h) {
      // Recorded before `h` is moved into the stub. The raw pointer serves for comparison and does
      // not hold the connection.
      calls_.push_back({identity, id, h.get()});
      return std::make_shared<FakeStub>(identity, id, std::move(h), nullptr, on_destroy);
    };
  }

  struct Call {
    void* identity;
    int id;
    ConnectionHandler* handler;
  };
  std::shared_ptr<ServerConnection> server_ = ServerConnection::Create("TABLES", kModules);
  std::vector<Call> calls_;
  int a_ = 0;
  int b_ = 0;
};

TEST_F(StubTableTest, AFiledStubIsHandedOutAgainWithItsCountRaised) {
  std::shared_ptr<IStub> first = server_->GetOrCreateStub(&a_, "Server", Factory());
  std::shared_ptr<IStub> again = server_->GetOrCreateStub(&a_, "Server", Factory());

  // An assertion, because the lines below index `calls_`. The second hand-out found the filed
  // stub, so its factory never ran.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].identity, &a_);
  EXPECT_EQ(calls_[0].id, 1);
  EXPECT_EQ(calls_[0].handler, server_.get());
  EXPECT_EQ(again, first);
  // A fresh stub counts 1 and the second hand-out raises that to 2.
  EXPECT_EQ(static_cast<FakeStub&>(*first).count(), 2);
  EXPECT_EQ(server_->GetStub(1), first);
}

TEST_F(StubTableTest, LookupsHandOutOwnersWithACountOfTheirOwnThatKeepTheStubAlive) {
  // Copying the stub's own pointer would write the count that every thread finding the stub
  // shares; what a lookup hands out counts its owners apart, and still owns the stub.
  std::weak_ptr<IStub> made;
  std::vector<std::shared_ptr<IStub>> handed_out;
  {
    std::shared_ptr<IStub> stub = server_->GetOrCreateStub(&a_, "Server", Factory());
    made = stub;
    handed_out.push_back(server_->GetOrCreateStub(&a_, "Server", Factory()));
    // `GetStub` takes no reference: after this line the count is still 2, one for each
    // `GetOrCreateStub`.
    handed_out.push_back(server_->GetStub(stub->GetId()));
    for (const std::shared_ptr<IStub>& owner : handed_out) {
      EXPECT_EQ(owner, stub);
      // `owner_before` orders shared_ptrs by control block, not by the pointer they hold. That one
      // comes before the other proves two control blocks, although both point at the same stub.
      EXPECT_TRUE(owner.owner_before(stub) || stub.owner_before(owner));
    }
    // Gives back both references at once, so the count goes from 2 to 0 and the stub leaves the
    // table. The block then ends the local owner, leaving only `handed_out` to hold the stub.
    server_->DecreaseStubReferenceCount(stub, 2, "Server");
  }
  EXPECT_EQ(server_->StubCountForTesting(), 0);
  EXPECT_FALSE(made.expired()) << "the owners handed out still hold the stub";
  EXPECT_EQ(handed_out[1]->GetId(), 1);
  handed_out.clear();
  EXPECT_TRUE(made.expired());
}

// The table's key is the pair of identity and name. Changing either half files a further stub
// under the next id, so one object can have several stubs.
TEST_F(StubTableTest, IdentityAndNameTogetherNameAStub) {
  std::shared_ptr<IStub> a = server_->GetOrCreateStub(&a_, "Server", Factory());
  std::shared_ptr<IStub> other_name = server_->GetOrCreateStub(&a_, "Other", Factory());
  std::shared_ptr<IStub> other_identity = server_->GetOrCreateStub(&b_, "Server", Factory());

  EXPECT_NE(other_name, a);
  EXPECT_NE(other_identity, a);
  EXPECT_NE(other_identity, other_name);
  EXPECT_EQ(a->GetId(), 1);
  EXPECT_EQ(other_name->GetId(), 2);
  EXPECT_EQ(other_identity->GetId(), 3);
  EXPECT_EQ(server_->StubCountForTesting(), 3);
}

TEST_F(StubTableTest, AStubLeavesAtCountZeroAndItsIdIsNotReused) {
  std::shared_ptr<IStub> stub = server_->GetOrCreateStub(&a_, "Server", Factory());
  // Dropping the returned pointer gives nothing back: the reference count is separate from the
  // shared_ptr owners and now stands at 2.
  server_->GetOrCreateStub(&a_, "Server", Factory());

  server_->DecreaseStubReferenceCount(stub, 1, "Server");
  EXPECT_EQ(server_->GetStub(1), stub) << "one reference is still out";

  server_->DecreaseStubReferenceCount(stub, 1, "Server");
  EXPECT_FALSE(server_->GetStub(1));
  EXPECT_EQ(server_->StubCountForTesting(), 0);

  std::shared_ptr<IStub> fresh = server_->GetOrCreateStub(&a_, "Server", Factory());
  // `stub` still holds the old object, so the new one cannot sit at the same address and the
  // comparison is meaningful.
  EXPECT_NE(fresh, stub);
  // A late request for id 1 must not reach another stub, so the same object comes back under id 2.
  EXPECT_EQ(fresh->GetId(), 2);
}

TEST_F(StubTableTest, AStubIsDestroyedOutsideTheTablesLock) {
  // The destructor calls back into the handler, as a released implementation may: it would
  // deadlock if the tables destroyed the stub under their lock.
  bool destroyed = false;
  std::weak_ptr<IStub> watched;
  {
    std::shared_ptr<IStub> stub = server_->GetOrCreateStub(&a_, "Server", Factory([&](FakeStub& s) {
      int other = 0;
      s.handler()->GetStub(1);
      // Files a stub, so the callback needs to change the table as well as read it. The address of
      // `other` is only a key here, and the entry stays until `TearDown` closes the connection.
      s.handler()->GetOrCreateStub(&other, "Late", Factory());
      destroyed = true;
    }));
    watched = stub;
    // The pointer is moved in so that the test keeps no owner of its own; `watched` is weak and
    // does not delay the destructor.
    server_->DecreaseStubReferenceCount(std::move(stub), 1, "Server");
  }
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(watched.expired());
}

TEST_F(StubTableTest, FactoriesMayCallBackIntoTheHandler) {
  unsigned char known = 0;
  unsigned char unknown = 0;
  int nested_id = 0;
  std::shared_ptr<IStub> stub = server_->GetOrCreateStub(
      &a_, "Server", [&](void* identity, int id, std::shared_ptr<ConnectionHandler> h) {
        // A module's id is its index in `kModules`, so "third" gives 2. A name not in the list
        // gives 0xFF.
        known = h->GetModuleId("third");
        unknown = h->GetModuleId("absent");
        // The outer stub's id was taken before its factory ran, since the factory receives it as
        // an argument. The nested stub therefore gets 2.
        nested_id = h->GetOrCreateStub(&b_, "Nested", Factory())->GetId();
        return std::make_shared<FakeStub>(identity, id, h);
      });
  EXPECT_EQ(known, 2);
  EXPECT_EQ(unknown, 0xFF);
  EXPECT_EQ(stub->GetId(), 1);
  EXPECT_EQ(nested_id, 2);
}

TEST_F(StubTableTest, AStubFiledWhileTheFactoryRanWins) {
  // The factory files a stub for the same object itself, standing in for another thread.
  std::shared_ptr<IStub> inner;
  std::weak_ptr<FakeStub> outer_made;
  std::shared_ptr<IStub> outer = server_->GetOrCreateStub(
      &a_, "Server", [&](void* identity, int id, std::shared_ptr<ConnectionHandler> h) {
        // The nested call finds nothing filed yet for this key, so it makes and files its own
        // stub.
        inner = h->GetOrCreateStub(identity, "Server", Factory());
        auto made = std::make_shared<FakeStub>(identity, id, h);
        outer_made = made;
        return made;
      });

  EXPECT_EQ(outer, inner);
  // The inner stub counts 1 when made. The outer call finds it on return from the factory, raises
  // it to 2 and hands it out, while its own stub is dropped unfiled.
  EXPECT_EQ(static_cast<FakeStub&>(*inner).count(), 2);
  EXPECT_TRUE(outer_made.expired());
  EXPECT_EQ(server_->StubCountForTesting(), 1);
}

// Here the caller names the id, as the peer assigns it. The tests work on the client's table
// directly, and the server connection only gives the transport something to join.
class ProxyTableTest : public testing::Test {
 protected:
  qel::proglibs::zolv2::ProxyFactory Factory(bool remove_on_destroy = true) {
    return [this, remove_on_destroy](int id, std::shared_ptr<ConnectionHandler> h) {
      ++made_;
      handlers_.push_back(h.get());
      return std::make_shared<FakeProxy>(id, std::move(h), remove_on_destroy);
    };
  }

  std::shared_ptr<ClientConnection> client_ = ClientConnection::Create(
      std::make_unique<InProcessTransport>(ServerConnection::Create("TABLES", kModules)), kModules);
  int made_ = 0;
  std::vector<ConnectionHandler*> handlers_;
};

TEST_F(ProxyTableTest, ALiveProxyIsHandedOutAgainWithItsCountRaised) {
  std::shared_ptr<IProxy> first = client_->GetOrCreateProxy(5, Factory());
  std::shared_ptr<IProxy> again = client_->GetOrCreateProxy(5, Factory());
  std::shared_ptr<IProxy> other = client_->GetOrCreateProxy(6, Factory());

  // One factory call for id 5 and one for id 6; the repeated 5 made nothing.
  EXPECT_EQ(made_, 2);
  EXPECT_EQ(handlers_[0], client_.get());
  EXPECT_EQ(again, first);
  EXPECT_EQ(static_cast<FakeProxy&>(*first).count(), 2);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->GetId(), 6);
}

TEST_F(ProxyTableTest, TheTableNeverKeepsAProxyAlive) {
  // Only a weak_ptr is kept, so the returned owner dies at the end of this statement and the
  // proxy's destructor calls `RemoveProxy`.
  std::weak_ptr<IProxy> watched = client_->GetOrCreateProxy(5, Factory());
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(client_->ProxyEntryCountForTesting(), 0) << "the dying proxy removed itself";

  std::shared_ptr<IProxy> fresh = client_->GetOrCreateProxy(5, Factory());
  EXPECT_EQ(made_, 2);
  // The count starts again at 1: nothing carries over from the dead proxy of the same id.
  EXPECT_EQ(static_cast<FakeProxy&>(*fresh).count(), 1);
}

TEST_F(ProxyTableTest, ALateRemovalOfADeadProxyLeavesTheFreshOneFiled) {
  // The dead proxy's removal comes after a fresh proxy was filed for the same id, as when a
  // reference arrives again while the old proxy's release is on its way.
  client_->GetOrCreateProxy(5, Factory(/*remove_on_destroy=*/false));
  // The proxy is already dead, but its destructor was told not to remove it, so the expired entry
  // stays.
  EXPECT_EQ(client_->ProxyEntryCountForTesting(), 1);
  std::shared_ptr<IProxy> fresh = client_->GetOrCreateProxy(5, Factory(false));
  ASSERT_EQ(made_, 2);

  // Removal goes by id alone, so the table has to see that the entry now refers to a live proxy
  // and leave it.
  client_->RemoveProxy(5);

  EXPECT_EQ(client_->ProxyEntryCountForTesting(), 1);
  EXPECT_EQ(client_->GetOrCreateProxy(5, Factory(false)), fresh);
  EXPECT_EQ(made_, 2);

  // With the last owner gone the entry is dead, and the same call that was ignored before now
  // erases it.
  fresh.reset();
  client_->RemoveProxy(5);
  EXPECT_EQ(client_->ProxyEntryCountForTesting(), 0);
}

TEST_F(ProxyTableTest, AProxyMadeWhileAnotherWasFiledStaysUnfiledAndCountsItsOwnReference) {
  // The factory files a proxy for the same id itself, standing in for another thread. Raising
  // that one and dropping ours would release the reference twice.
  std::shared_ptr<IProxy> inner;
  std::shared_ptr<IProxy> outer =
      client_->GetOrCreateProxy(5, [&](int id, std::shared_ptr<ConnectionHandler> h) {
        inner = h->GetOrCreateProxy(id, Factory());
        return std::make_shared<FakeProxy>(id, h);
      });

  EXPECT_NE(outer, inner);
  EXPECT_EQ(static_cast<FakeProxy&>(*outer).count(), 1);
  EXPECT_EQ(static_cast<FakeProxy&>(*inner).count(), 1);
  EXPECT_EQ(client_->GetOrCreateProxy(5, Factory()), inner);
  // The unfiled proxy's destructor also calls `RemoveProxy(5)`. That must not erase the entry of
  // `inner`, which is still live under this id.
  outer.reset();
  EXPECT_EQ(client_->ProxyEntryCountForTesting(), 1) << "the filed proxy is live";
}

}  // namespace
}  // namespace zolv2_test
