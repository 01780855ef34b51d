// No credential leaves the host in what the collector ships: the real
// collector runs the processors of the journal's and the host metrics'
// pipelines, taken from the document the installer writes (with the
// administrator's words of the case table), between an OTLP/HTTP receiver
// on a loopback port and a file exporter. Every case of
// tests/support/secret_scrub_cases.json is posted three times: as two
// fields of a journal record (shaped as the journald receiver makes them:
// the journal's fields as the body's map), as a record's text body, and as
// a process's command line among the host metrics; each arrives as the
// table says, and everything else as it was sent.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/installer/collector_config.h"
#include "internal/installer/environment_file.h"
#include "internal/installer/secret_words.h"
#include "tests/collector/collector_support.h"
#include "tests/servers/servers.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using nlohmann::json;
using testing::kCollector;
using testing::ScratchDir;

// Every value of the table that must not arrive holds this text.
constexpr const char* kSecretMark = "s3cr3t";

struct Case {
  std::string why;
  std::string sent;
  std::string arrives;
};

json CaseTable() {
  return json::parse(testing::ReadFileOrDie(std::string(testing::kSourceDir) +
                                            "/tests/support/secret_scrub_cases.json"));
}

std::vector<Case> Cases(const json& table) {
  std::vector<Case> cases;
  for (const json& section : table.at("sections")) {
    for (const json& row : section.at("cases")) {
      const std::string sent = row.at("sent").get<std::string>();
      cases.push_back({row.at("why").get<std::string>(), sent, row.value("arrives", sent)});
    }
  }
  return cases;
}

// The fields journald gives a record beside the two that hold the case.
const std::map<std::string, std::string> kOtherFields = {
    {"__CURSOR", "s=5f1c;i=100"}, {"PRIORITY", "5"}, {"SYSLOG_IDENTIFIER", "sudo"},
    {"_EXE", "/usr/bin/sudo"},    {"_PID", "4242"},  {"_UID", "1000"},
};

// A record's timestamp, by which it is found again: case `index`, as a
// map body (0) or a text body (1).
std::string Stamp(std::size_t index, int form) {
  return std::to_string(1767225600000000000ULL + 2 * index + form);
}

json StringValue(const std::string& text) { return {{"stringValue", text}}; }

json LogsRequest(const std::vector<Case>& cases) {
  json logs = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json values = json::array();
    for (const auto& [key, value] : kOtherFields)
      values.push_back({{"key", key}, {"value", StringValue(value)}});
    values.push_back({{"key", "MESSAGE"}, {"value", StringValue(cases[i].sent)}});
    values.push_back({{"key", "_CMDLINE"}, {"value", StringValue(cases[i].sent)}});
    logs.push_back({{"timeUnixNano", Stamp(i, 0)}, {"body", {{"kvlistValue", {{"values", values}}}}}});
    logs.push_back({{"timeUnixNano", Stamp(i, 1)}, {"body", StringValue(cases[i].sent)}});
  }
  const json scope = {{"logRecords", logs}};
  return {{"resourceLogs", json::array({{{"scopeLogs", json::array({scope})}}})}};
}

// One resource per case, as the process scraper makes them: its pid, its
// command (argv[0]) and its command line, and one metric.
json MetricsRequest(const std::vector<Case>& cases) {
  json resources = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json attributes = json::array({
        {{"key", "process.pid"}, {"value", {{"intValue", std::to_string(i + 1)}}}},
        {{"key", "process.executable.name"}, {"value", StringValue("case")}},
        {{"key", "process.command"}, {"value", StringValue(cases[i].sent)}},
        {{"key", "process.command_line"}, {"value", StringValue(cases[i].sent)}},
    });
    const json point = {{"timeUnixNano", Stamp(i, 0)}, {"asInt", "1"}};
    const json metric = {{"name", "process.threads"}, {"gauge", {{"dataPoints", json::array({point})}}}};
    resources.push_back({{"resource", {{"attributes", attributes}}},
                         {"scopeMetrics", json::array({{{"metrics", json::array({metric})}}})}});
  }
  return {{"resourceMetrics", resources}};
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free loopback port";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// What `path` holds; empty when it is not there.
std::string ReadOrEmpty(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The collector with `config_path`, its output in `log_path`, stopped with
// SIGTERM when the object goes.
class RunningCollector {
 public:
  RunningCollector(const std::string& config_path, const std::string& log_path,
                   const std::vector<std::string>& env)
      : log_path_(log_path) {
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string config_arg = "--config=" + config_path;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      char* argv[] = {const_cast<char*>(kCollector), const_cast<char*>(config_arg.c_str()), nullptr};
      ::execve(kCollector, argv, envp.data());
      ::_exit(127);
    }
  }
  ~RunningCollector() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  RunningCollector(const RunningCollector&) = delete;
  RunningCollector& operator=(const RunningCollector&) = delete;

  bool Running() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  std::string Log() const { return ReadOrEmpty(log_path_); }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

size_t Append(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// POSTs `body` as JSON; the HTTP status, or 0 with `answer` saying why.
long Post(const std::string& url, const std::string& body, std::string& answer) {
  CURL* curl = ::curl_easy_init();
  curl_slist* headers = ::curl_slist_append(nullptr, "Content-Type: application/json");
  ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  ::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  ::curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  ::curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  ::curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  long status = 0;
  if (const CURLcode code = ::curl_easy_perform(curl); code != CURLE_OK) {
    answer = ::curl_easy_strerror(code);
  } else {
    ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  ::curl_slist_free_all(headers);
  ::curl_easy_cleanup(curl);
  return status;
}

// What the file exporter wrote (one JSON document per line): the log
// records by their timestamp, and the resources of the metrics by their
// process.pid, each as its attributes.
struct Arrived {
  std::map<std::string, json> records;
  std::map<std::string, std::map<std::string, std::string>> processes;
};

Arrived ArrivedTelemetry(const std::string& text) {
  Arrived arrived;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const json document = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) continue;  // a line still being written
    for (const json& resource : document.value("resourceLogs", json::array())) {
      for (const json& scope : resource.value("scopeLogs", json::array())) {
        for (const json& record : scope.value("logRecords", json::array())) {
          arrived.records[record.value("timeUnixNano", "")] = record;
        }
      }
    }
    for (const json& resource : document.value("resourceMetrics", json::array())) {
      std::map<std::string, std::string> attributes;
      for (const json& attribute : resource["resource"].value("attributes", json::array())) {
        const json& value = attribute["value"];
        const json& integer = value.value("intValue", json());  // a number, written as a text
        attributes[attribute["key"].get<std::string>()] =
            integer.is_string() ? integer.get<std::string>() : value.value("stringValue", "<not a text>");
      }
      arrived.processes[attributes["process.pid"]] = attributes;
    }
  }
  return arrived;
}

// The test collector: the processors of the installed journal and host
// metrics pipelines, each with the settings the installer's document gives
// it, between an OTLP/HTTP receiver and a file exporter. batch is left
// out: its 30 s timeout only delays.
std::string ScrubTestConfig(const std::string& installed_text, int port, const std::string& out_path) {
  const YAML::Node installed = YAML::Load(installed_text);
  YAML::Node config;
  config["receivers"]["otlp"]["protocols"]["http"]["endpoint"] = "127.0.0.1:" + std::to_string(port);
  config["exporters"]["file"]["path"] = out_path;
  config["exporters"]["file"]["flush_interval"] = "100ms";
  config["service"]["telemetry"]["metrics"]["level"] = "none";
  for (const char* pipeline : {"logs", "metrics"}) {
    YAML::Node test_pipeline = config["service"]["pipelines"][pipeline];
    test_pipeline["receivers"].push_back("otlp");
    for (const YAML::Node& name : installed["service"]["pipelines"][pipeline]["processors"]) {
      const std::string id = name.as<std::string>();
      if (id == "batch") continue;
      config["processors"][id] = installed["processors"][id];
      test_pipeline["processors"].push_back(id);
    }
    test_pipeline["exporters"].push_back("file");
  }
  YAML::Emitter emitter;
  emitter << config;
  return emitter.c_str();
}

TEST(SecretScrubTest, EveryCaseArrivesAsTheTableSaysInJournalAndHostMetrics) {
  const json table = CaseTable();
  const std::vector<Case> cases = Cases(table);
  ASSERT_FALSE(cases.empty());
  auto words = ParseSecretWords(table.at("secret_words").get<std::string>());
  ASSERT_TRUE(words) << words.error().message();
  const std::string installed = GenerateOtelConfig(true, *words);
  for (const char* pipeline : {"logs", "metrics"}) {
    ASSERT_EQ(YAML::Load(installed)["service"]["pipelines"][pipeline]["processors"][0].as<std::string>(),
              "transform/secrets")
        << pipeline;
  }

  const ScratchDir dir("collector-secret-scrub");
  const int port = FreeLoopbackPort();
  const std::string out_path = dir.path() + "/received.json";
  const std::string config_path = dir.path() + "/config.yaml";
  testing::WriteFileOrDie(config_path, ScrubTestConfig(installed, port, out_path));

  // The environment the installer's unit gives the collector.
  Config settings = testing::TestConfig("gateway.example.com:4318", "payments");
  settings.GatewayToken = "not-in-any-record";
  auto env_text =
      BuildEnvironmentFile(settings, "web-01", "default-cluster", "123e4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(env_text.has_value()) << env_text.error().message();

  RunningCollector collector(config_path, dir.path() + "/collector.log",
                             installer::EnvironmentEntries(*env_text));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!testing::servers::AcceptsOnLoopback(port)) {
    ASSERT_TRUE(collector.Running()) << "the collector exited:\n" << collector.Log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the collector never listened on " << port << ":\n"
        << collector.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string answer;
  ASSERT_EQ(Post(base + "/v1/logs", LogsRequest(cases).dump(), answer), 200) << answer << "\n"
                                                                             << collector.Log();
  ASSERT_EQ(Post(base + "/v1/metrics", MetricsRequest(cases).dump(), answer), 200) << answer << "\n"
                                                                                   << collector.Log();

  Arrived arrived;
  while ((arrived = ArrivedTelemetry(ReadOrEmpty(out_path))).records.size() < 2 * cases.size() ||
         arrived.processes.size() < cases.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << arrived.records.size() << " of " << 2 * cases.size() << " records and "
        << arrived.processes.size() << " of " << cases.size() << " processes arrived:\n"
        << collector.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const std::string received = ReadOrEmpty(out_path);
  EXPECT_EQ(received.find(kSecretMark), std::string::npos) << received;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why + ": " + c.sent);
    ASSERT_TRUE(arrived.records.contains(Stamp(i, 0)));
    std::map<std::string, std::string> want = kOtherFields;
    want["MESSAGE"] = want["_CMDLINE"] = c.arrives;
    std::map<std::string, std::string> got;
    for (const json& entry : arrived.records[Stamp(i, 0)]["body"]["kvlistValue"]["values"]) {
      got[entry["key"].get<std::string>()] = entry["value"].value("stringValue", "<not a text>");
    }
    EXPECT_EQ(got, want) << "journal record";

    ASSERT_TRUE(arrived.records.contains(Stamp(i, 1)));
    EXPECT_EQ(arrived.records[Stamp(i, 1)]["body"].value("stringValue", "<not a text>"), c.arrives)
        << "text body";

    const std::string pid = std::to_string(i + 1);
    ASSERT_TRUE(arrived.processes.contains(pid));
    std::map<std::string, std::string>& process = arrived.processes[pid];
    EXPECT_EQ(process["process.command_line"], c.arrives) << "command line";
    EXPECT_EQ(process["process.command"], c.arrives) << "command";
    EXPECT_EQ(process["process.executable.name"], "case");
    EXPECT_EQ(process["hostname"], "web-01");  // the pipeline's next processor ran too
  }
}

}  // namespace
}  // namespace talvorn::installer
