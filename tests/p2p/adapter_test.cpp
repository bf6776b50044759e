// The virtual network adapter over the user-space stack: its interface, the
// two frame queues and the callbacks, seen from outside through frames.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter_test_support.h"
#include "p2p/adapter/fdshim.h"
#include "p2p/adapter/lwip_stack.h"
#include "peers/child_process.h"
#include "support/netns.h"

namespace {

using halvio::test::awaitStackFrame;
using halvio::test::Frame;
using halvio::test::ipv4;
using halvio::test::writeStackFrame;
using halvio::test::isArp;
using Clock = std::chrono::steady_clock;

// Drives the virtual adapter from outside: frames go in through its write calls, answers come out
// through its reads, and Notices records what the owner's callbacks report. The tests mostly
// create an adapter, open it, configure an address, exchange ARP frames as proof that the stack is
// alive, then close and free it in that order. The stack and several counters are shared by the
// whole process, so tests compare against values taken at their start. Others cover the shared
// stack's life, the MAC address, the list of local addresses and a queue that overflows.
struct Notices {
  int opened = 0, configured = 0, closed = 0;
  std::string address, mask, gateway;
  int mtu = 0;
};

// The entries are positional: opened, configured, closed. Each gets the owner pointer given to
// p2p_adapter_open, which therefore has to be a Notices that outlives the adapter's use of it.
const p2p_adapter_ops kAdapterOps = {
    [](p2p_adapter*, void* owner) { ++static_cast<Notices*>(owner)->opened; },
    [](const char* address, const char* mask, const char* gateway, int mtu, p2p_adapter*, void* owner) {
      auto* n = static_cast<Notices*>(owner);
      ++n->configured;
      n->address = address;
      n->mask = mask;
      n->gateway = gateway;
      n->mtu = mtu;
      return 0;
    },
    [](p2p_adapter*, void* owner) { ++static_cast<Notices*>(owner)->closed; },
};

// The value is in network byte order: it is stored straight into s_addr further down, and isArp
// compares it with the raw bytes of a frame.
std::uint32_t addressOf(const char* text) { return ipv4(text); }

TEST(Adapter, BeforeAnySessionTheInterfaceHasItsPlaceholderAddressAndIsDown) {
  p2p_adapter* adapter = p2p_adapter_new();
  ASSERT_NE(nullptr, adapter);
  EXPECT_EQ(addressOf("5.0.0.255"), p2p_adapter_address(adapter));
  EXPECT_FALSE(p2p_adapter_is_up(adapter));
  EXPECT_EQ(1400, p2p_adapter_mtu(adapter));
  p2p_adapter_free(adapter);
}

TEST(Adapter, AWaitingReadReturnsOnceTheAdapterIsMarkedClosed) {
  p2p_adapter* adapter = p2p_adapter_new();
  // The result starts at -1 and the length at 99, so the zeros expected later can only have been
  // written by the read.
  int result = -1;
  Clock::time_point returned;
  std::thread reader([&] {
    std::uint8_t buffer[1500];
    std::size_t length = 99;
    result = p2p_adapter_read(adapter, buffer, sizeof buffer, &length);
    returned = Clock::now();
    EXPECT_EQ(0u, length);
  });
  // Gives the reader time to block inside the read, so that the mark has a waiting thread to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point marked = Clock::now();
  p2p_adapter_mark_closed(adapter);
  // The join has to come before result and returned are looked at, since the reader thread writes
  // both without a lock.
  reader.join();
  EXPECT_EQ(0, result);
  // The mark wakes the reader; the bound leaves room for a loaded machine.
  EXPECT_LT(returned - marked, std::chrono::milliseconds(1000));

  // The closed mark stays set: a read that starts after it returns 0 at once instead of waiting.
  const Clock::time_point again = Clock::now();
  std::uint8_t buffer[64];
  std::size_t length = 1;
  EXPECT_EQ(0, p2p_adapter_read(adapter, buffer, sizeof buffer, &length));
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(100));
  p2p_adapter_free(adapter);
}

TEST(Adapter, AConfiguredStackAnswersArpAndTheOwnerHearsEachStep) {
  Notices notices;
  p2p_adapter* adapter = p2p_adapter_new();
  ASSERT_EQ(0, p2p_adapter_open(adapter, &kAdapterOps, &notices));
  EXPECT_EQ(1, notices.opened);
  EXPECT_TRUE(p2p_adapter_is_up(adapter));
  ASSERT_EQ(0, p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0"));
  EXPECT_EQ(1, notices.configured);
  EXPECT_EQ("5.0.0.2", notices.address);
  EXPECT_EQ("255.0.0.0", notices.mask);
  EXPECT_EQ("", notices.gateway);
  EXPECT_EQ(9000, notices.mtu);
  EXPECT_TRUE(p2p_adapter_is_up(adapter));  // set down and up again around the change
  EXPECT_EQ(addressOf("5.255.255.255"), p2p_adapter_broadcast(adapter));

  // Operation 1 is an ARP request and 2 the reply, in which sender and target have changed places.
  ASSERT_TRUE(writeStackFrame(adapter, halvio::test::arpFrame(1, addressOf("5.1.2.3"), addressOf("5.0.0.2"))));
  EXPECT_TRUE(awaitStackFrame(
      adapter, [](const Frame& f) { return isArp(f, 2, addressOf("5.0.0.2"), addressOf("5.1.2.3")); },
      std::chrono::seconds(5)));

  // An address that does not parse is refused before anything changes: the owner hears no second
  // configuration and the interface keeps 5.0.0.2.
  EXPECT_EQ(-1, p2p_adapter_configure(adapter, "5.0.0.x", "255.0.0.0"));
  EXPECT_EQ(1, notices.configured);
  EXPECT_EQ(addressOf("5.0.0.2"), p2p_adapter_address(adapter));

  p2p_adapter_close(adapter);
  EXPECT_EQ(1, notices.closed);
  EXPECT_FALSE(p2p_adapter_is_up(adapter));
  p2p_adapter_free(adapter);
}

TEST(Adapter, FramesOfOtherEtherTypesAreFreedWithoutReachingTheStack) {
  p2p_adapter* adapter = p2p_adapter_new();
  p2p_adapter_open(adapter, nullptr, nullptr);
  p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0");
  // The counter takes no adapter and may already hold frames of earlier tests, so only its growth
  // is compared.
  const std::uint64_t before = p2p_adapter_discarded_frames();
  // An ARP body under an IPv6 and an unknown EtherType: a stack that saw
  // either would answer nothing, so the count is the evidence.
  for (std::uint8_t low : {0xDD, 0x05}) {
    Frame f = halvio::test::arpFrame(1, addressOf("5.1.2.3"), addressOf("5.0.0.2"));
    // Together with the next line this gives the EtherTypes 0x86DD and 0x0805, in place of ARP's
    // 0x0806.
    f[12] = low == 0xDD ? 0x86 : 0x08;
    f[13] = low;
    ASSERT_TRUE(writeStackFrame(adapter, f));
  }
  ASSERT_TRUE(writeStackFrame(adapter, halvio::test::arpFrame(1, addressOf("5.1.2.4"), addressOf("5.0.0.2"))));
  EXPECT_TRUE(awaitStackFrame(
      adapter, [](const Frame& f) { return isArp(f, 2, addressOf("5.0.0.2"), addressOf("5.1.2.4")); },
      std::chrono::seconds(5)));
  // Exactly two: the proper ARP request that followed must not be counted as discarded.
  EXPECT_EQ(before + 2, p2p_adapter_discarded_frames());
  p2p_adapter_close(adapter);
  p2p_adapter_free(adapter);
}

// Frames collected in a batch enter the stack, in order, when the batch is
// handed over; a batch freed with frames in it drops them (LeakSanitizer
// would see a buffer it kept).
TEST(Adapter, ABatchOfFramesEntersTheStackInOrderWhenHandedOver) {
  p2p_adapter* adapter = p2p_adapter_new();
  p2p_adapter_open(adapter, nullptr, nullptr);
  p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0");
  p2p_adapter_batch* batch = p2p_adapter_batch_new();
  // Each request carries a different sender MAC byte, which is what lets the answers be told apart
  // and their order checked.
  const std::vector<std::uint8_t> macs = {0x41, 0x42, 0x43};
  for (std::uint8_t mac : macs) {
    const Frame request = halvio::test::arpFrame(1, addressOf("5.1.2.3"), addressOf("5.0.0.2"), mac);
    std::size_t written = 0;
    ASSERT_EQ(1, p2p_adapter_write_batched(adapter, batch, request.data(), request.size(), &written));
    EXPECT_EQ(request.size(), written);
  }
  // Set to 1 beforehand so that the zero expected after the empty write is known to come from the
  // call. The batch must still hold three frames afterwards.
  std::size_t written = 1;
  p2p_adapter_write_batched(adapter, batch, "", 0, &written);  // nothing to hand over
  EXPECT_EQ(0u, written);
  EXPECT_EQ(macs.size(), p2p_adapter_batch_size(batch));
  EXPECT_EQ(macs.size(), p2p_adapter_flush(adapter, batch));
  EXPECT_EQ(0u, p2p_adapter_batch_size(batch));
  EXPECT_EQ(0u, p2p_adapter_flush(adapter, batch));

  // The stack answers each request to the MAC address it came from.
  std::vector<std::uint8_t> answered;
  awaitStackFrame(
      adapter,
      [&](const Frame& f) {
        // Byte 5 is the last byte of the destination MAC, where the stack puts the byte that
        // request carried. The matcher collects it from each reply and ends the wait at the third.
        if (isArp(f, 2, addressOf("5.0.0.2"), addressOf("5.1.2.3"))) answered.push_back(f[5]);
        return answered.size() == macs.size();
      },
      std::chrono::seconds(5));
  EXPECT_EQ(macs, answered);

  // This frame is left in the batch on purpose, so that freeing the batch has something to drop.
  const Frame late = halvio::test::arpFrame(1, addressOf("5.1.2.4"), addressOf("5.0.0.2"));
  p2p_adapter_write_batched(adapter, batch, late.data(), late.size(), &written);
  p2p_adapter_batch_free(batch);
  p2p_adapter_batch_free(nullptr);
  p2p_adapter_close(adapter);
  p2p_adapter_free(adapter);
}

// A frame filled in place enters the stack as a copied one does, whole or
// shortened, through a batch or at once.
TEST(Adapter, FramesFilledInPlaceEnterTheStackLikeCopies) {
  p2p_adapter* adapter = p2p_adapter_new();
  p2p_adapter_open(adapter, nullptr, nullptr);
  p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0");
  // Builds a frame the way a caller filling it in place would: allocate room bytes, write, then
  // trim to the real length. The 0xEE filling stands behind the copied bytes until the trim cuts
  // it off. The source must not be longer than room. The checks are EXPECT ones because a lambda
  // returning a value cannot use ASSERT.
  const auto filled = [](const Frame& bytes, std::size_t room) {
    p2p_adapter_frame* frame = p2p_adapter_frame_new(room);
    EXPECT_NE(nullptr, frame);
    EXPECT_EQ(room, p2p_adapter_frame_length(frame));
    std::fill_n(p2p_adapter_frame_bytes(frame), room, 0xEE);
    std::copy(bytes.begin(), bytes.end(), p2p_adapter_frame_bytes(frame));
    p2p_adapter_frame_trim(frame, bytes.size());
    p2p_adapter_frame_trim(frame, room + 1);  // longer: nothing changes
    EXPECT_EQ(bytes.size(), p2p_adapter_frame_length(frame));
    return frame;
  };
  const auto request = [](std::uint8_t mac) {
    return halvio::test::arpFrame(1, addressOf("5.1.2.3"), addressOf("5.0.0.2"), mac);
  };
  p2p_adapter_batch* batch = p2p_adapter_batch_new();
  // Here the room equals the frame's length, so the trim leaves it as it is; the next frame starts
  // at 1500 bytes and is cut down.
  EXPECT_TRUE(p2p_adapter_write_frame(adapter, batch, filled(request(0x51), request(0x51).size())));
  EXPECT_TRUE(p2p_adapter_write_frame(adapter, batch, filled(request(0x52), 1500)));  // shortened
  EXPECT_EQ(2u, p2p_adapter_flush(adapter, batch));
  // Without a batch the frame is handed over at once. It comes after the flush, which is why 0x53
  // is expected as the last answer.
  EXPECT_TRUE(p2p_adapter_write_frame(adapter, nullptr, filled(request(0x53), 3000)));  // past a pool slot
  p2p_adapter_batch_free(batch);

  std::vector<std::uint8_t> answered;
  awaitStackFrame(
      adapter,
      [&](const Frame& f) {
        if (isArp(f, 2, addressOf("5.0.0.2"), addressOf("5.1.2.3"))) answered.push_back(f[5]);
        return answered.size() == 3;
      },
      std::chrono::seconds(5));
  EXPECT_EQ((std::vector<std::uint8_t>{0x51, 0x52, 0x53}), answered);

  // Both ends of the size range are refused with null: an empty frame and one of 65536 bytes, the
  // first size that no longer fits in 16 bits.
  EXPECT_EQ(nullptr, p2p_adapter_frame_new(0));
  EXPECT_EQ(nullptr, p2p_adapter_frame_new(0x10000));
  p2p_adapter_frame_free(filled(request(0x54), 100));  // never handed over
  p2p_adapter_frame_free(nullptr);
  p2p_adapter_close(adapter);
  p2p_adapter_free(adapter);
}

// Threads of this process with that name (as /proc shows it).
int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  // A failure gives -1, which a caller expecting 0 or 1 threads cannot mistake for a count.
  if (!tasks) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm;
    // A thread that ends between the directory read and the open yields no line and is simply not
    // counted. Linux cuts these names to 15 characters; "tcpip_thread" has 12 and fits.
    if (std::getline(in, comm) && comm == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

TEST(Adapter, TwoAdaptersShareOneStackWhichEndsWithTheLastAndComesBackWithTheNext) {
  // Earlier tests in the same process have started the stack too, so the starts are counted from
  // here.
  const int startsBefore = p2p_stack_start_count();
  p2p_adapter* first = p2p_adapter_new();
  p2p_adapter* second = p2p_adapter_new();
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(startsBefore + 1, p2p_stack_start_count());  // brought up once for both
  EXPECT_TRUE(p2p_stack_started());
  EXPECT_EQ(1, threadsNamed("tcpip_thread"));
  char a[18], b[18];
  p2p_adapter_mac_string(a);
  p2p_adapter_mac_string(b);
  EXPECT_STREQ(a, b);
  // Configured through the first adapter and read back through the second, which shows that both
  // look at the same interface.
  p2p_adapter_configure(first, "5.0.0.9", "255.0.0.0");
  EXPECT_EQ(addressOf("5.0.0.9"), p2p_adapter_address(second));
  p2p_adapter_free(first);
  EXPECT_EQ(addressOf("5.0.0.9"), p2p_adapter_address(second));  // the interface stays while one is left
  EXPECT_TRUE(p2p_stack_started());
  p2p_adapter_free(second);

  // The last adapter tore the stack down: its main thread has ended (joined
  // before the free returned) and the interface is gone.
  EXPECT_FALSE(p2p_stack_started());
  EXPECT_EQ(0, threadsNamed("tcpip_thread"));

  // The next adapter brings the stack up again, with a fresh interface, and
  // the stack works: it answers ARP for its new address.
  p2p_adapter* third = p2p_adapter_new();
  EXPECT_EQ(startsBefore + 2, p2p_stack_start_count());
  EXPECT_TRUE(p2p_stack_started());
  EXPECT_EQ(1, threadsNamed("tcpip_thread"));
  EXPECT_EQ(addressOf("5.0.0.255"), p2p_adapter_address(third));
  EXPECT_FALSE(p2p_adapter_is_up(third));
  p2p_adapter_open(third, nullptr, nullptr);
  p2p_adapter_configure(third, "5.0.0.2", "255.0.0.0");
  ASSERT_TRUE(writeStackFrame(third, halvio::test::arpFrame(1, addressOf("5.1.2.3"), addressOf("5.0.0.2"))));
  EXPECT_TRUE(awaitStackFrame(
      third, [](const Frame& f) { return isArp(f, 2, addressOf("5.0.0.2"), addressOf("5.1.2.3")); },
      std::chrono::seconds(5)));
  p2p_adapter_close(third);
  p2p_adapter_free(third);
  EXPECT_FALSE(p2p_stack_started());
}

TEST(Adapter, MacAddressStartsWith02AndCarriesTheStartTime) {
  // The two clock readings enclose the creation of the adapter, which starts the stack, so the
  // time in the MAC address must lie between them.
  const std::int64_t before = std::time(nullptr);
  p2p_adapter* adapter = p2p_adapter_new();
  const std::int64_t after = std::time(nullptr);
  char text[18];
  ASSERT_EQ(0, p2p_adapter_mac_string(text));
  EXPECT_EQ(-14, p2p_adapter_mac_string(nullptr));
  unsigned bytes[6];
  ASSERT_EQ(6, std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                           &bytes[4], &bytes[5]));
  EXPECT_EQ(17u, std::strlen(text));
  EXPECT_EQ(0x02u, bytes[0]);
  std::int64_t seconds = 0;
  // The time is stored with its lowest byte first, in bytes 1 to 5. For example 78 56 34 12 00 is
  // read from the back as 00, 12, 34, 56, 78 and gives 0x12345678.
  for (int i = 5; i >= 1; --i) seconds = seconds << 8 | bytes[i];
  // Five bytes hold 40 bits, so the clock readings are cut to the same width before the
  // comparison.
  const std::int64_t mask = (std::int64_t{1} << 40) - 1;
  EXPECT_GE(seconds, before & mask);
  EXPECT_LE(seconds, after & mask);
  p2p_adapter_free(adapter);
}

TEST(Adapter, LocalAddressesListIpv4InterfacesWithinTheLimit) {
  // The exact text expected below holds only where loopback is the sole interface, and the test
  // adds addresses to it.
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  char* text = p2p_local_addresses();
  EXPECT_EQ("127.0.0.1/255.0.0.0", std::string(text));  // only loopback ("lo", not "lo0") here
  // The text is allocated with new[] and belongs to the caller.
  delete[] text;

  // Thirty more entries of 21 or 22 characters, with commas between them, come to about 700
  // characters, far above the limit of 255, so the list has to be cut.
  for (int i = 1; i <= 30; ++i) {
    halvio::test::runCommand({"ip", "addr", "add", "127.1.0." + std::to_string(i) + "/16", "dev", "lo"});
  }
  text = p2p_local_addresses();
  const std::string all(text);
  delete[] text;
  EXPECT_LE(all.size(), 255u);
  EXPECT_EQ(0u, all.find("127.0.0.1/255.0.0.0,"));
  // Whole entries only: the text ends with a complete netmask.
  EXPECT_EQ(all.size() - std::strlen("/255.255.0.0"), all.rfind("/255.255.0.0"));
}

TEST(Adapter, AFullQueueDropsFramesInsteadOfGrowing) {
  p2p_adapter* adapter = p2p_adapter_new();
  p2p_adapter_open(adapter, nullptr, nullptr);
  p2p_adapter_configure(adapter, "5.0.0.2", "255.0.0.0");
  const std::uint64_t droppedBefore = p2p_adapter_dropped_to_tunnel();
  const int fd = fdshim_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, FDSHIM_OFFSET);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = addressOf("5.255.255.255");  // broadcast: no ARP, one frame per datagram
  char byte = 'x';
  iovec one{&byte, 1};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &one;
  message.msg_iovlen = 1;
  // Nothing reads from the adapter while these are sent. With three times the queue's capacity, at
  // least two thirds must be dropped. Each send still has to report its one byte as sent, so the
  // sender does not learn of the drop.
  constexpr int kSent = 3 * static_cast<int>(P2P_ADAPTER_QUEUE_FRAMES);
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(1, fdshim_sendmsg(fd, &message, 0)) << i;
  fdshim_close(fd);

  EXPECT_GE(p2p_adapter_dropped_to_tunnel() - droppedBefore, static_cast<std::uint64_t>(kSent) - P2P_ADAPTER_QUEUE_FRAMES);
  std::size_t queued = 0;
  // The matcher counts and then yields false through the comma operator, so it never matches and
  // the queue is drained for the whole second.
  awaitStackFrame(adapter, [&](const Frame&) { return ++queued, false; }, std::chrono::milliseconds(1000));
  EXPECT_LE(queued, P2P_ADAPTER_QUEUE_FRAMES);
  EXPECT_GT(queued, 0u);
  p2p_adapter_close(adapter);
  p2p_adapter_free(adapter);
}

}  // namespace
