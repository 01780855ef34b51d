// No secret given on a command line leaves the host in a journal record:
// the real collector runs the processors of the journal's pipeline, taken
// from the document the installer writes, between an OTLP/HTTP receiver on
// a loopback port and a file exporter, and the records posted to it (shaped
// as the journald receiver makes them: the journal's fields as the body's
// map) arrive with every secret replaced by the marker and everything else
// as it was.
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
#include "tests/collector/collector_support.h"
#include "tests/servers/servers.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

using nlohmann::json;
using testing::kCollector;
using testing::ScratchDir;

// Every secret below holds this text, so one search finds any that leaked.
constexpr const char* kSecretMark = "SeCrEt";

// One field of a journal record: what is sent, and what must arrive.
struct Field {
  std::string key;
  std::string sent;
  std::string expected;  // empty: as sent
};

struct Record {
  std::string label;
  std::vector<Field> fields;  // the body's map; none: `string_body` is the body
  std::string string_body;
  std::string string_expected;
};

// The fields journald gives every record of sudo's, beside the tested ones.
std::vector<Field> SudoRecord(int n, std::vector<Field> tested) {
  std::vector<Field> fields = {
      {"__CURSOR", "s=5f1c;i=" + std::to_string(100 + n), ""},
      {"PRIORITY", "5", ""},
      {"SYSLOG_IDENTIFIER", "sudo", ""},
      {"_COMM", "sudo", ""},
      {"_EXE", "/usr/bin/sudo", ""},
      {"_PID", std::to_string(4200 + n), ""},
      {"_UID", "1000", ""},
  };
  fields.insert(fields.end(), tested.begin(), tested.end());
  return fields;
}

constexpr const char* kSudoPrefix = "   admin : TTY=pts/0 ; PWD=/home/admin ; USER=root ; ";
constexpr const char* kAgent = "/usr/local/bin/talvorn-linux-agent";

std::vector<Record> Records() {
  std::vector<Record> records;
  // Every spelling of the two secret options, between other options that
  // must stay whole on both sides.
  const std::pair<std::string, std::string> flags[] = {
      {"--token SeCrEt01", "--token ***"},
      {"--token=SeCrEt02", "--token=***"},
      {"-token SeCrEt03", "-token ***"},
      {"-token=SeCrEt04", "-token=***"},
      {"--api-key-secret SeCrEt05", "--api-key-secret ***"},
      {"--api-key-secret=SeCrEt06", "--api-key-secret=***"},
      {"-api-key-secret SeCrEt07", "-api-key-secret ***"},
      {"-api-key-secret=SeCrEt08", "-api-key-secret=***"},
  };
  int n = 0;
  for (const auto& [sent, masked] : flags) {
    const std::string args = " --gateway gw.example.com:443 --api-key-id key-01 ";
    records.push_back(
        {"option " + sent,
         SudoRecord(
             ++n,
             {{"MESSAGE", kSudoPrefix + std::string("COMMAND=") + kAgent + args + sent + " --ou payments",
               kSudoPrefix + std::string("COMMAND=") + kAgent + args + masked + " --ou payments"},
              {"_CMDLINE", "sudo talvorn-linux-agent" + args + sent + " --ou payments",
               "sudo talvorn-linux-agent" + args + masked + " --ou payments"}}),
         "", ""});
  }
  // Variables set on sudo's command line: sudo logs them as ENV=, and its
  // _CMDLINE holds them. --preserve-env= names a variable without a value.
  records.push_back(
      {"TALVORN_GATEWAY_TOKEN=",
       SudoRecord(++n, {{"MESSAGE",
                         kSudoPrefix + std::string("ENV=TALVORN_GATEWAY_TOKEN=SeCrEt09 ; COMMAND=") +
                             kAgent + " --gateway gw.example.com:443 --ou payments",
                         kSudoPrefix + std::string("ENV=TALVORN_GATEWAY_TOKEN=*** ; COMMAND=") + kAgent +
                             " --gateway gw.example.com:443 --ou payments"},
                        {"_CMDLINE",
                         "sudo TALVORN_GATEWAY_TOKEN=SeCrEt09 talvorn-linux-agent --gateway "
                         "gw.example.com:443 --ou payments",
                         "sudo TALVORN_GATEWAY_TOKEN=*** talvorn-linux-agent --gateway "
                         "gw.example.com:443 --ou payments"}}),
       "", ""});
  records.push_back(
      {"TALVORN_API_KEY_SECRET=",
       SudoRecord(++n, {{"_CMDLINE",
                         "sudo --preserve-env=TALVORN_API_KEY_SECRET TALVORN_API_KEY_ID=key-01 "
                         "TALVORN_API_KEY_SECRET=\"SeCrEt10\" talvorn-linux-agent --ou payments",
                         "sudo --preserve-env=TALVORN_API_KEY_SECRET TALVORN_API_KEY_ID=key-01 "
                         "TALVORN_API_KEY_SECRET=*** talvorn-linux-agent --ou payments"}}),
       "", ""});
  // Any field, whatever its name; an option after a quote; two secrets in a
  // row; several spaces.
  records.push_back({"two secrets in a field of a program's own",
                     {{"__CURSOR", "s=5f1c;i=200", ""},
                      {"SYSLOG_IDENTIFIER", "rollout", ""},
                      {"MESSAGE", "installing the agent: args=\"--token SeCrEt15 --ou payments\"",
                       "installing the agent: args=\"--token *** --ou payments\""},
                      {"ARGS", "--token   SeCrEt11 --api-key-secret SeCrEt12\t--ou payments",
                       "--token   *** --api-key-secret ***\t--ou payments"}},
                     "",
                     ""});
  // A body that is a text, the secret at its very start or after "=".
  records.push_back(
      {"text body, secret first", {}, "--token SeCrEt13 --ou payments", "--token *** --ou payments"});
  records.push_back({"text body, sudo's line",
                     {},
                     std::string("sudo[4242]:") + kSudoPrefix + "COMMAND=" + kAgent +
                         " -api-key-secret=SeCrEt14 -ou payments",
                     std::string("sudo[4242]:") + kSudoPrefix + "COMMAND=" + kAgent +
                         " -api-key-secret=*** -ou payments"});
  // Nothing secret, only look-alikes: the record arrives as it was sent.
  records.push_back(
      {"no secret",
       SudoRecord(++n, {{"MESSAGE", "Started session-4.scope - Session 4 of User admin.", ""},
                        {"_CMDLINE",
                         "talvorn-tool --token-file /etc/t --no-token x --tokens 3 --tokenize y "
                         "--api-key-id key-01 TALVORN_GATEWAY_TOKEN_FILE=/etc/t "
                         "MY_TALVORN_API_KEY_SECRET=plain --token",
                         ""},
                        {"EMPTY", "", ""}}),
       "", ""});
  return records;
}

// The timestamp each record is sent with, by which it is found again.
std::string Stamp(std::size_t index) { return std::to_string(1767225600000000000ULL + index); }

json Body(const Record& record) {
  if (record.fields.empty()) return {{"stringValue", record.string_body}};
  json values = json::array();
  for (const Field& field : record.fields) {
    values.push_back({{"key", field.key}, {"value", {{"stringValue", field.sent}}}});
  }
  return {{"kvlistValue", {{"values", values}}}};
}

json Request(const std::vector<Record>& records) {
  json logs = json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    logs.push_back({{"timeUnixNano", Stamp(i)}, {"body", Body(records[i])}});
  }
  const json scope = {{"logRecords", logs}};
  const json resource = {{"scopeLogs", json::array({scope})}};
  return {{"resourceLogs", json::array({resource})}};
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

// The log records in the file exporter's output (one JSON document per
// line), by their timestamp.
std::map<std::string, json> ArrivedRecords(const std::string& text) {
  std::map<std::string, json> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const json document = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) continue;  // a line still being written
    for (const json& resource : document.value("resourceLogs", json::array())) {
      for (const json& scope : resource.value("scopeLogs", json::array())) {
        for (const json& record : scope.value("logRecords", json::array())) {
          records[record.value("timeUnixNano", "")] = record;
        }
      }
    }
  }
  return records;
}

// The test collector: the journal pipeline's processors, each with the
// settings the installer's document gives it, between an OTLP/HTTP receiver
// and a file exporter. batch is left out: its 30 s timeout only delays.
std::string MaskTestConfig(int port, const std::string& out_path,
                           std::vector<std::string>& processor_names) {
  const YAML::Node installed = YAML::Load(GenerateOtelConfig(true));
  YAML::Node config;
  config["receivers"]["otlp"]["protocols"]["http"]["endpoint"] = "127.0.0.1:" + std::to_string(port);
  for (const YAML::Node& name : installed["service"]["pipelines"]["logs"]["processors"]) {
    const std::string id = name.as<std::string>();
    if (id == "batch") continue;
    config["processors"][id] = installed["processors"][id];
    processor_names.push_back(id);
  }
  config["exporters"]["file"]["path"] = out_path;
  config["exporters"]["file"]["flush_interval"] = "100ms";
  config["service"]["telemetry"]["metrics"]["level"] = "none";
  config["service"]["pipelines"]["logs"]["receivers"].push_back("otlp");
  for (const std::string& id : processor_names) {
    config["service"]["pipelines"]["logs"]["processors"].push_back(id);
  }
  config["service"]["pipelines"]["logs"]["exporters"].push_back("file");
  YAML::Emitter emitter;
  emitter << config;
  return emitter.c_str();
}

TEST(JournalSecretMaskTest, SecretsArriveMaskedAndEverythingElseAsSent) {
  const ScratchDir dir("collector-secret-mask");
  const int port = FreeLoopbackPort();
  const std::string out_path = dir.path() + "/received.json";
  std::vector<std::string> processors;
  const std::string config_path = dir.path() + "/config.yaml";
  testing::WriteFileOrDie(config_path, MaskTestConfig(port, out_path, processors));
  ASSERT_FALSE(processors.empty());

  // The environment the installer's unit gives the collector.
  Config settings = testing::TestConfig("gateway.example.com:4318", "payments");
  settings.GatewayToken = "not-in-any-record";
  auto env_text =
      BuildEnvironmentFile(settings, "web-01", "default-cluster", "123e4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(env_text.has_value()) << env_text.error().message();

  RunningCollector collector(config_path, dir.path() + "/collector.log",
                             testing::EnvironmentOf(*env_text));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!testing::servers::AcceptsOnLoopback(port)) {
    ASSERT_TRUE(collector.Running()) << "the collector exited:\n" << collector.Log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the collector never listened on " << port << ":\n"
        << collector.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::vector<Record> records = Records();
  std::string answer;
  ASSERT_EQ(
      Post("http://127.0.0.1:" + std::to_string(port) + "/v1/logs", Request(records).dump(), answer), 200)
      << answer << "\n"
      << collector.Log();

  std::map<std::string, json> arrived;
  while ((arrived = ArrivedRecords(ReadOrEmpty(out_path))).size() < records.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << arrived.size() << " of " << records.size() << " records arrived:\n"
        << collector.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const std::string received = ReadOrEmpty(out_path);
  EXPECT_EQ(received.find(kSecretMark), std::string::npos) << received;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    SCOPED_TRACE(record.label);
    ASSERT_TRUE(arrived.contains(Stamp(i)));
    const json& body = arrived[Stamp(i)]["body"];
    if (record.fields.empty()) {
      EXPECT_EQ(body.value("stringValue", "<not a text>"), record.string_expected);
      continue;
    }
    std::map<std::string, std::string> want;
    for (const Field& field : record.fields) {
      want[field.key] = field.expected.empty() ? field.sent : field.expected;
    }
    std::map<std::string, std::string> got;
    for (const json& entry : body["kvlistValue"]["values"]) {
      got[entry["key"].get<std::string>()] = entry["value"].value("stringValue", "<not a text>");
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace talvorn::installer
