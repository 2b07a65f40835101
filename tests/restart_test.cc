// Restarts of the real agent under services that send all the time, and the settings that it reads
// anew without one.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/unique_fd.h"
#include "support/environment.h"
#include "support/loopback_server.h"
#include "testing/unix_socket.h"

namespace tidegate::test {
namespace {

using agent::UniqueFd;
using std::chrono::milliseconds;
using testing::HasSubstr;

constexpr size_t kRestarts = 10;
constexpr int kServices = 6;
constexpr char kNoDatabase[] = "http://127.0.0.1:1/write";

// Six services that flush a hundred times a second each, by the library's own sender.
class Services {
 public:
  explicit Services(const std::string& path) {
    for (int i = 0; i < kServices; ++i) {
      clients_.push_back(std::make_unique<TestClient>(ReportTo(path, kNeverDue)));
      clients_.back()->Metric("m" + std::to_string(i));
    }
    workers_.Start(kServices, [this](int i) {
      TestClient& client = *clients_[static_cast<size_t>(i)];
      client.Metric("m" + std::to_string(i))->WithTags({})->Emit({METRICS::Incr(1)});
      client.Flush(1700000000);
      std::this_thread::sleep_for(milliseconds(9));
    });
  }
  // Returns the packets that were sent.
  uint64_t Stop() {
    workers_.Stop();
    uint64_t sent = 0;
    for (const auto& client : clients_) {
      sent += client->Sender().packets_delivered_;
      EXPECT_EQ(client->Sender().packets_dropped_, 0u);
    }
    return sent;
  }

 private:
  std::vector<std::unique_ptr<TestClient>> clients_;
  Workers workers_;
};

class RestartTest : public testing::Test {
 protected:
  struct Running {
    pid_t pid = -1;
    std::string log;  // its file
  };

  ~RestartTest() override {
    for (const Running& agent : agents_) {
      if (agent.pid > 0) kill(agent.pid, SIGKILL);
    }
  }

  void Start(const std::vector<std::string>& flags, const std::string& environment = "",
             int passed = -1) {
    Launch(flags, environment, passed);
    Await(agents_.back(), "tidegate-agent: listening on " + path_);
  }
  // Runs the agent with assignments of the environment, and descriptor 3 if there is one, as a
  // service manager does.
  void Launch(const std::vector<std::string>& flags, const std::string& environment = "",
              int passed = -1) {
    Running& agent = agents_.emplace_back();
    agent.log = dir_.File("log" + std::to_string(agents_.size()));
    const std::string script = environment + " exec \"$@\"";
    std::vector<std::string> words = {"sh", "-c", script, "sh", TIDEGATE_AGENT, "--socket", path_};
    words.insert(words.end(), flags.begin(), flags.end());
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const UniqueFd log(open(agent.log.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    agent.pid = fork();
    ASSERT_GE(agent.pid, 0);
    if (agent.pid == 0) {
      dup2(log.get(), STDERR_FILENO);
      if (passed >= 0 && dup2(passed, 3) == passed) fcntl(passed, F_SETFD, 0);
      execv("/bin/sh", arguments.data());
      _exit(127);
    }
  }
  // Waits for its end.
  void Finish(Running* agent) {
    int status = -1;
    waitpid(agent->pid, &status, 0);
    agent->pid = 0;
    EXPECT_EQ(status, 0);
    const std::string log = LogOf(*agent);
    std::smatch number;
    const std::regex last("\ntidegate-agent: packets=(\\d+) series=\\d+ points=\\d+ errors=0\n$");
    ASSERT_TRUE(std::regex_search(log, number, last)) << log;
    received_ += std::stoull(number[1]);
    // Points that cannot be forwarded without a database do not count here.
    if (log.find("dropped: ") != std::string::npos) {
      EXPECT_THAT(log, HasSubstr("dropped: packets=0 "));
    }
  }
  void Terminate(Running* agent) {
    kill(agent->pid, SIGTERM);
    Finish(agent);
  }
  static std::string LogOf(const Running& agent) {
    std::ostringstream text;
    text << std::ifstream(agent.log).rdbuf();
    return text.str();
  }
  static void Await(const Running& agent, const std::string& text) {
    EXPECT_TRUE(WaitFor([&] { return LogOf(agent).find(text) != std::string::npos; }))
        << text << " is not in:\n"
        << LogOf(agent);
  }
  // The messages that have arrived, each with a blank after it.
  static std::string Read(const UniqueFd& datagrams) {
    std::string all;
    char text[100];
    for (ssize_t size = 0; size >= 0;
         size = recv(datagrams.get(), text, sizeof(text), MSG_DONTWAIT)) {
      if (size > 0) all.append(text, static_cast<size_t>(size)) += ' ';
    }
    return all;
  }
  static void Compare(uint64_t sent, uint64_t received) {
    std::printf("%zu restarts: %lu packets sent, %lu received\n", kRestarts, sent, received);
    EXPECT_EQ(received, sent);
    EXPECT_GT(sent, kRestarts * kServices);
  }

  const TempDir dir_;
  const std::string path_ = dir_.File("s");
  std::vector<Running> agents_;
  uint64_t received_ = 0;  // packets, by all that have ended
};

TEST_F(RestartTest, LosesNothingWhileTheServiceManagerKeepsTheSocket) {
  const UniqueFd socket = Bind(path_, SOCK_SEQPACKET, 128);
  const std::string notified = dir_.File("notify");
  const UniqueFd notifications = Bind(notified, SOCK_DGRAM, -1);
  const std::string environment =
      "LISTEN_PID=$$ LISTEN_FDS=1 WATCHDOG_USEC=9000000 NOTIFY_SOCKET=" + notified;
  std::string told;
  Services services(path_);
  for (size_t i = 0; i <= kRestarts; ++i) {
    told += Read(notifications);
    Start({"--forward", kNoDatabase, "--drain", i % 2 == 0 ? "2" : "0"}, environment, socket.get());
    std::this_thread::sleep_for(milliseconds(50));  // for some packets
    if (i < kRestarts) Terminate(&agents_.back());
  }
  const uint64_t sent = services.Stop();
  // Not even the question of one that has to do without it is a packet.
  Launch({"--take-over"});
  Await(agents_.back(), "another process is listening on " + path_ + ", which does not hand");
  agents_.pop_back();
  Terminate(&agents_.back());
  Compare(sent, received_);

  EXPECT_THAT(told, HasSubstr("STOPPING=1 READY=1 "));
  EXPECT_THAT(told, HasSubstr(" WATCHDOG=1 "));
}

TEST_F(RestartTest, LosesNothingWhileTheNextAgentTakesTheSocketOver) {
  // The first one finds no socket, and the others a free port only because they are given it.
  Start({"--take-over", "--http", "127.0.0.1:0"});
  std::smatch address;
  const std::string log = LogOf(agents_[0]);
  ASSERT_TRUE(std::regex_search(log, address, std::regex("http://([0-9.:]+)/")));
  const std::string http = address[1];
  // One that asks and then cannot start changes nothing.
  Launch({"--take-over", "--http", "192.0.2.1:1"});
  Await(agents_.back(), "cannot serve HTTP on 192.0.2.1:1");
  agents_.pop_back();
  Services services(path_);
  for (size_t i = 1; i <= kRestarts; ++i) {
    std::this_thread::sleep_for(milliseconds(50));  // for some packets
    Start({"--take-over", "--http", http, "--forward", kNoDatabase, "--drain",
           i % 2 == 0 ? "2" : "0"});
    Await(agents_[i], ", taken over from process " + std::to_string(agents_[i - 1].pid));
  }
  // Signals do not keep one from waiting for an answer, and an address that it has no use for is
  // free.
  kill(agents_.back().pid, SIGSTOP);
  Launch({"--take-over", "--forward", kNoDatabase, "--drain", "0"});
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(path_ + ".lock"); }));
  for (int i = 0; i < 20; ++i) {
    kill(agents_.back().pid, SIGHUP);
    std::this_thread::sleep_for(milliseconds(5));
  }
  kill(agents_[kRestarts].pid, SIGCONT);
  Await(agents_.back(), ", taken over from process ");
  ASSERT_FALSE(HasFailure());  // or some of these do not end
  for (size_t i = 0; i <= kRestarts; ++i) Finish(&agents_[i]);
  EXPECT_FALSE(httplib::Client("http://" + http).Get("/"));
  const uint64_t sent = services.Stop();
  EXPECT_TRUE(std::filesystem::exists(path_));
  Terminate(&agents_.back());
  EXPECT_FALSE(std::filesystem::exists(path_));
  Compare(sent, received_);
}

TEST_F(RestartTest, ReadsSettingsAnewAndSurvivesBadOnes) {
  std::promise<std::string> authorization;
  std::once_flag once;
  LoopbackServer database;
  database.Serve("/new", [&](const httplib::Request& request, httplib::Response& response) {
    response.status = 204;
    std::call_once(once,
                   [&] { authorization.set_value(request.get_header_value("Authorization")); });
  });
  const std::string file = dir_.File("conf");
  std::ofstream(file) << "forward = \"" << kNoDatabase << "\"\nforward-interval = 0.01\n";
  Start({"--config", file, "--ttl", "60"});
  TestClient client(ReportTo(path_, kNeverDue));
  client.Metric("m")->WithTags({})->Emit({METRICS::Incr(1)});
  client.Flush(1700000000);
  Await(agents_[0], "cannot forward to ");  // so it waits
  const std::pair<std::string, std::string> kSteps[] = {
      {"tll = 1", "not reloaded, all settings stay as they are: "},
      {"forward = \"http://me:secret@127.0.0.1:" + std::to_string(database.port()) +
           "/new\"\nttl = 9\nmax-ahead = 9\nquiet = true\nforward-interval = 0.01\n",
       "reloaded, changed: forward max-ahead\n"
       "tidegate-agent: a restart is needed to change: quiet\n"},
      {"forward-interval = 0.01\n",
       "reloaded, changed: max-ahead\n"
       "tidegate-agent: a restart is needed to change: forward\n"},
  };
  for (const auto& [settings, line] : kSteps) {
    std::ofstream(file) << settings;
    kill(agents_[0].pid, SIGHUP);
    Await(agents_[0], line);
  }
  EXPECT_EQ(authorization.get_future().get(), "Basic bWU6c2VjcmV0");
  EXPECT_THAT(LogOf(agents_[0]), testing::Not(HasSubstr("secret")));
  Terminate(&agents_.front());
}

}  // namespace
}  // namespace tidegate::test
