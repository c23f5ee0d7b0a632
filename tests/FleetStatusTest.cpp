#include "FleetStatus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <random>

#include "FileDescriptor.h"
#include "KorvaneControllerServer.h"
#include "Logging.h"
#include "ServiceManager.h"
#include "StatusReport.h"
#include "StatusText.h"
#include "TestSupport.h"
#include "UsageRecords.h"

namespace {

UGSRequest::RequestData RequestOf(int id, const ugs::UsageCounts& counts) {
  return {.camRtspUrls = {"c"}, .korvaneId = std::to_string(id), .counts = counts};
}

class FleetStatusTest : public testing::Test {
 protected:
  void Report(int id, const ugs::UsageCounts& counts) {
    auto request = RequestOf(id, counts);
    records->ApplyRequest(request);
  }
  void EndTick() {
    records->CheckTimeStamp();
    status.EndTick({});
  }
  void Rebuild() {
    records = std::make_unique<UsageRecords>(&status);
    status.Rebuilt();
  }
  // How often `text` stands in what the socket would show now.
  [[nodiscard]] std::size_t Shown(const std::string& text) {
    const std::string shown = *StatusWriter().Write(status.TakeSnapshot(), {});
    std::size_t number = 0;
    for (auto at = shown.find(text); at != std::string::npos; at = shown.find(text, at + 1)) ++number;
    return number;
  }

  CapturedLog log;
  FakeClock clock{1'790'000'000};
  FleetStatus status;
  std::unique_ptr<UsageRecords> records = std::make_unique<UsageRecords>(&status);
};

template <typename Print>
std::vector<std::string> Printed(Print print) {
  const CapturedLog log(50);  // a status has fewer; room for more takes longer to make than all else here
  print();
  return log.Lines();
}

TEST_F(FleetStatusTest, ItsTotalsAreThoseOfTheLogAtAnyMoment) {
  constexpr int moments = 1000;
  std::mt19937 random(1);
  const auto below = [&](std::uint32_t limit) {
    return static_cast<std::uint32_t>(random() % limit);
  };
  StatusWriter writer;
  for (int moment = 0; moment < moments; ++moment) {
    clock.now += static_cast<std::int32_t>(below(60) == 0 ? below(100) : below(5));
    if (below(150) == 0) Rebuild();
    const std::uint32_t huge = below(20) == 0 ? 0x8000'0000U : 0;
    // Seldom the later ones, so that they expire.
    const auto id = static_cast<int>(below(below(40) + 1));
    if (below(10) != 0) Report(id, {.maxCameras = below(9) + huge, .numPX = below(3)});
    EndTick();
    const FleetStatus::Snapshot shown = status.TakeSnapshot();
    EXPECT_EQ(Printed([&] { LogStatus(clock.now, shown.totals); }), Printed([&] { records->PrintStatus(); }));
    EXPECT_EQ(std::ranges::count(shown.instances, shown.generation,
                                 [](const auto& one) { return one->generation; }),
              std::ssize(records->Snapshot()));
    // What is copied from the text before is what would have been written.
    EXPECT_EQ(*writer.Write(shown, {}), *StatusWriter().Write(shown, {}));
  }
  EXPECT_GT(Shown("\"reason\":\"silent\""), 10U);
  EXPECT_GT(Shown("\"reason\":\"not_back\""), 5U);
}

// Whether they are copied all, in pieces, or those only that have changed.
TEST_F(FleetStatusTest, ASnapshotHasEveryInstanceHoweverManyHaveChanged) {
  const auto expectAll = [&] {
    const auto shown = status.TakeSnapshot().instances;
    const auto stored = records->Snapshot();
    EXPECT_TRUE(std::ranges::equal(shown, stored, [](const auto& one, const UsageRecords::Record& record) {
      return one->who->key == record.key && one->counts == record.request.counts;
    })) << shown.size();
  };
  expectAll();
  for (const int reports : {1200, 1, 1000, 3, 1001, 2000}) {
    for (int id = 0; id < reports; ++id) Report(id, {.maxCameras = static_cast<std::uint32_t>(reports)});
    expectAll();
    expectAll();
  }
  clock.now += 100;
  for (int id = 7; id < 1990; ++id) Report(id, {});
  expectAll();
  clock.now += 100;  // 17 are lost
  EndTick();
  expectAll();
  clock.now += 100;
  EndTick();
  expectAll();
  EXPECT_TRUE(status.TakeSnapshot().instances.empty());
}

TEST_F(FleetStatusTest, WhatWasUsedIsExactToTheSecondAcrossHours) {
  constexpr std::int32_t hour = 1'790'002'800;
  clock.now = hour - 10;
  Report(1, {.maxCameras = 4});
  clock.now += 5;
  Report(2, {.maxCameras = 3});
  clock.now += 10;
  EndTick();
  clock.now += 11;  // too long a step to say what was used meanwhile
  EndTick();
  const auto& [now, before] = [&] {
    const auto hours = status.TakeSnapshot().hours;
    return std::pair(hours.at(0), hours.at(1));
  }();
  const auto figures = [](const FleetStatus::Hour& one) {
    const FleetStatus::Use& use = one.uses.front();  // of maxCameras
    return std::vector<std::int64_t>{one.start, one.seen, static_cast<std::int64_t>(use.peak), use.peakTime,
                                     static_cast<std::int64_t>(use.unitSeconds)};
  };
  EXPECT_EQ(figures(before), (std::vector<std::int64_t>{hour - 3600, 10, 7, hour - 5, 4 * 5 + 7 * 5}));
  EXPECT_EQ(figures(now), (std::vector<std::int64_t>{hour, 5, 7, hour, 7 * 5}));
  clock.now = hour - 3;  // the clock is set back, into the hour before
  EndTick();
  clock.now += 3;
  Report(3, {.maxCameras = 1});
  const auto hours = status.TakeSnapshot().hours;
  ASSERT_EQ(hours.size(), 2U);
  EXPECT_EQ(figures(hours[1]), (std::vector<std::int64_t>{hour - 3600, 13, 7, hour - 5, 4 * 5 + 7 * 8}));
  EXPECT_EQ(figures(hours[0]), (std::vector<std::int64_t>{hour, 5, 8, hour, 7 * 5}));
  EXPECT_EQ(Shown("\"camera_seconds\":18,"), 1U);
  EXPECT_EQ(Shown("\"camera_seconds\":13,"), 1U);
  for (int later = 0; later < 48; ++later) {
    clock.now += 3600;
    status.EndTick({});
  }
  EXPECT_EQ(status.TakeSnapshot().hours.size(), 48U);
  EXPECT_EQ(status.TakeSnapshot().hours.back().start, hour + 3600);
  clock.now -= 100 * 3600;  // the hours ahead give way to those that now pass
  const std::int64_t first = clock.now - clock.now % 3600;
  for (int later = 0; later < 3; ++later) {
    status.EndTick({});
    clock.now += 3600;
  }
  const auto left = status.TakeSnapshot().hours;
  EXPECT_EQ(left.size(), 48U);
  EXPECT_EQ(left.back().start, first);
  EXPECT_EQ(left.at(45).start, first + 2 * 3600);
}

TEST_F(FleetStatusTest, ACamerasPasswordIsShownToNobody) {
  const std::vector<std::pair<const char*, const char*>> shown{
      {"rtsp://user:secret@10.0.0.9:554/1", "rtsp://***@10.0.0.9:554/1"},
      {"rtsp://user:se#cr/e?t@10.0.0.9/1", "rtsp://***@10.0.0.9/1"},
      {"rtsp://user:s@cret@host", "rtsp://***@host"},
      {"user:secret@10.0.0.9/1", "***@10.0.0.9/1"},
      {"rtsp://10.0.0.9:554/cam@1", "rtsp://10.0.0.9:554/cam@1"},
      {"rtsp://[fe80::1]/cam@1", "rtsp://[fe80::1]/cam@1"},
      {"", ""}};
  auto request = RequestOf(1, {});
  request.camRtspUrls.clear();
  for (const auto& [url, masked] : shown) request.camRtspUrls.emplace_back(url);
  records->ApplyRequest(request);
  const auto cameras = status.TakeSnapshot().instances.at(0)->who->cameras;
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(cameras.at(i), shown[i].second);
}

TEST_F(FleetStatusTest, AnInstanceTurnsLateAfterTwoPeriodsAndIsLostAfterTwoMinutes) {
  for (int report = 0; report < 3; ++report) {
    Report(7, {.maxCameras = 1});
    clock.now += 30;
  }
  const std::int32_t last = clock.now - 30;
  const auto stateAfter = [&](std::int32_t silence) {
    clock.now = last + silence;
    EndTick();
    for (const char* state : {"alive", "late"}) {
      if (Shown("\"state\":\"" + std::string(state)) == 1) return state;
    }
    return Shown("\"lost\":" + std::to_string(clock.now)) == 1 ? "lost" : "?";
  };
  EXPECT_STREQ(stateAfter(65), "alive");
  EXPECT_STREQ(stateAfter(66), "late");
  EXPECT_STREQ(stateAfter(120), "late");
  EXPECT_STREQ(stateAfter(121), "lost");
}

TEST_F(FleetStatusTest, AnInstanceThatSignedOffIsNeitherLateNorMissed) {
  for (const std::uint32_t cameras : {1U, 1U, 0U}) {
    clock.now += 30;
    Report(7, {.maxCameras = cameras});
  }
  const std::int32_t last = clock.now;
  Report(8, {});
  clock.now = last + 65;
  EXPECT_EQ(Shown("\"state\":\"signed_off\""), 1U);  // no second report of 8 came
  clock.now = last + 66;
  EXPECT_EQ(Shown("\"state\":\"signed_off\""), 2U);
  Rebuild();
  EXPECT_EQ(Shown("\"state\":\"signed_off\""), 2U);
  Report(7, {});
  for (const std::int32_t later : {187, 188}) {  // once a second
    clock.now = last + later;
    EndTick();
  }
  EXPECT_EQ(Shown("\"reason\":\"signed_off\""), 2U);
  EXPECT_EQ(Shown("\"expired\":1,\"never_back\":1,\"signed_off\":2,"), 1U);
}

TEST_F(FleetStatusTest, TenThousandAddressesThatAreRefusedTakeNoMoreRoomThan256) {
  constexpr FunctionLog source("test");
  const std::string megabyte(1 << 20, 'x');
  for (int number = 0; number < 10'000; ++number) {
    status.BeginRequest("10.0." + std::to_string(number / 256) + "." + std::to_string(number % 256));
    if (number % 100 == 0) status.ReadDocument("v6", megabyte);
    source.Error("Error 0x00AE06: Decryption fail");
    status.EndRequest(UGSDefs::Failed);
  }
  const auto refusals = status.TakeSnapshot().refusals;
  EXPECT_EQ(refusals.size(), 257U);
  EXPECT_EQ(refusals.at({"others", "0x00AE06"}).count, 10'000U - 256U);
  for (const auto& [key, refusal] : refusals) EXPECT_LT(refusal.identity.size(), 600U);
}

// Its intake hangs in the reply to a request, until it is let go.
class StuckTransport : public KorvaneUGSCommunicator {
 public:
  bool Start() override {
    SetServing(true);
    return true;
  }
  bool SetPort(std::uint32_t /*port*/) override { return true; }
  void Reply(std::string /*identity*/, std::string /*reply*/) override {
    isStuck = true;
    isStuck.wait(true);
  }
  void Request() { CopyRequestCallback()("i", "x"); }
  void LetGo() {
    isStuck = false;
    isStuck.notify_all();
  }

  std::atomic<bool> isStuck = false;
};

// A service manager: a datagram socket in the abstract namespace.
class Manager {
 public:
  Manager() : socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), "socket") {
    const std::string name = "ugs-test-" + std::to_string(getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(bind(socket_.Number(), reinterpret_cast<const sockaddr*>(&address), size), 0);
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  }
  ~Manager() { unsetenv("NOTIFY_SOCKET"); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // What it was told since the last call.
  std::vector<std::string> Told() {
    std::vector<std::string> told;
    std::array<char, 1000> text{};
    for (ssize_t size = 0; (size = recv(socket_.Number(), text.data(), text.size(), 0)) > 0;) {
      told.emplace_back(text.data(), static_cast<std::size_t>(size));
    }
    return told;
  }

 private:
  FileDescriptor socket_;
};

TEST(ServiceManagerTest, TheWatchdogIsFedWhileTheIntakeTicksAndThroughARebuild) {
  EXPECT_FALSE(ServiceManager().IsThere());
  const CapturedLog log;
  const FakeClock clock{1'790'000'000};
  Manager listener;
  ServiceManager manager;
  ASSERT_TRUE(manager.IsThere());
  const auto makeServer = [](StuckTransport*& transport) {
    auto owned = std::make_unique<StuckTransport>();
    transport = owned.get();
    return std::make_unique<KorvaneControllerServer>(false, 0, "", std::move(owned));
  };
  const std::vector<std::string> fed{"WATCHDOG=1"};
  StuckTransport* transport = nullptr;
  auto server = makeServer(transport);
  const auto feeds = [&] {
    manager.Tell(*server, std::nullopt);
    return listener.Told() == fed;
  };
  manager.Tell(*server, std::nullopt);
  EXPECT_TRUE(listener.Told().empty());  // the port is not open, and nothing ticks
  server->Start();
  manager.Tell(*server, std::nullopt);
  EXPECT_EQ(listener.Told().front(), "READY=1");
  EXPECT_TRUE(Await(feeds));

  transport->Request();
  ASSERT_TRUE(Await([&] { return transport->isStuck.load(); }));
  feeds();  // for the ticks until then
  EXPECT_FALSE(feeds());
  EXPECT_FALSE(feeds());
  transport->LetGo();
  EXPECT_TRUE(Await(feeds));

  server = makeServer(transport);
  server->Start();
  EXPECT_TRUE(feeds());
  FleetStatus::Summary summary{.instances = 2, .cameras = 9, .lastReport = 95, .time = 100};
  manager.Tell(*server, summary);
  EXPECT_EQ(listener.Told().back(), "STATUS=2 instances, 9 cameras, last report 5 s ago");
  FleetStatus status;
  UsageRecords records(&status);
  auto request = RequestOf(1, {.maxCameras = 9});  // licensed, not all connected
  records.ApplyRequest(request);
  manager.Tell(*server, status.TakeSummary());
  EXPECT_EQ(listener.Told().back(), "STATUS=1 instance, 1 camera, last report 0 s ago");
  request.dockerId = "other";
  request.camRtspUrls = {"c", ""};  // the key is the same
  records.ApplyRequest(request);
  manager.Tell(*server, status.TakeSummary());
  EXPECT_EQ(listener.Told().back(), "STATUS=1 instance, 2 cameras, last report 0 s ago");
}

}  // namespace
