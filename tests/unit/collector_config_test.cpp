#include "internal/installer/collector_config.h"

#include "internal/installer/scrub_rule.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/installer/config.h"
#include "tests/support/test_support.h"

namespace talvorn::installer {
namespace {

// Reads from the source tree, so the result does not depend on the directory the test is started
// in.
std::string Golden(const std::string& name) {
  return testing::ReadFileOrDie(std::string(testing::kSourceDir) + "/tests/golden/" + name);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

TEST(GenerateOtelConfigTest, MatchesTheGoldenDocuments) {
  // Placeholders are left for the collector to fill: the builder must not
  // look at this process's environment.
  ::setenv("HOSTNAME", "builder-host", 1);
  ::setenv("GATEWAY_TOKEN", "secret", 1);
  EXPECT_EQ(GenerateOtelConfig(false), Golden("otel-config.yaml"));
  EXPECT_EQ(GenerateOtelConfig(true), Golden("otel-config-auth.yaml"));
  EXPECT_EQ(GenerateOtelConfig(false, {}, "0.113.0"), Golden("otel-config.yaml"));
  EXPECT_EQ(GenerateOtelConfig(false, {}, "0.166.0"), Golden("otel-config-0.166.0.yaml"));
}

// Each change of the release table applies from its release on and not
// before, and finds its text in the document of the release before it: a
// change that found nothing would leave that release a document it refuses.
TEST(GenerateOtelConfigTest, EachReleaseChangeAppliesFromItsRelease) {
  const struct {
    const char* version;
    bool readers;
    bool per_cpu;
  } releases[] = {
      {"0.113.0", false, false}, {"0.113.1", false, false}, {"0.122.9", false, false},
      {"0.123.0", true, false},  {"0.123.1", true, false},  {"0.156.9", true, false},
      {"0.157.0", true, true},   {"0.166.0", true, true},   {"0.1000.0", true, true},
  };
  for (const auto& release : releases) {
    SCOPED_TRACE(release.version);
    for (bool auth : {false, true}) {
      const std::string text = GenerateOtelConfig(auth, {}, release.version);
      EXPECT_EQ(Count(text, "address: 0.0.0.0:8888"), release.readers ? 0u : 1u);
      EXPECT_EQ(Count(text, "readers:"), release.readers ? 1u : 0u);
      EXPECT_EQ(Count(text, "attributes: [cpu, state]"), release.per_cpu ? 2u : 0u);
      // Everything else is the same document.
      const std::size_t added = (release.readers ? 8u : 0u) + (release.per_cpu ? 5u : 0u);
      EXPECT_EQ(Count(text, "\n"), Count(GenerateOtelConfig(auth), "\n") + added);
    }
  }
  std::string previous = "0.113.0";
  for (const ReleaseChange& change : ReleaseChanges()) {
    SCOPED_TRACE(change.since);
    EXPECT_GT(change.since, std::string_view(previous)) << "the table is oldest first";
    for (bool auth : {false, true}) {
      EXPECT_GE(Count(GenerateOtelConfig(auth, {}, previous), std::string(change.from)), 1u);
    }
    previous = change.since;
  }
}

TEST(GenerateOtelConfigTest, LaterReleasesReadTheMetricsThroughAPrometheusReader) {
  const YAML::Node metrics =
      YAML::Load(GenerateOtelConfig(true, {}, "0.166.0"))["service"]["telemetry"]["metrics"];
  ASSERT_EQ(metrics.size(), 1u);
  const YAML::Node prometheus = metrics["readers"][0]["pull"]["exporter"]["prometheus"];
  EXPECT_EQ(prometheus["host"].as<std::string>(), "0.0.0.0");
  EXPECT_EQ(prometheus["port"].as<int>(), 8888);
  for (const char* key : {"without_type_suffix", "without_units", "without_scope_info"}) {
    EXPECT_TRUE(prometheus[key].as<bool>()) << key;
  }
}

TEST(GenerateOtelConfigTest, LaterReleasesReportTheCpuPerLogicalCpuWithoutACount) {
  const YAML::Node scrapers =
      YAML::Load(GenerateOtelConfig(false, {}, "0.166.0"))["receivers"]["hostmetrics"]["scrapers"];
  const YAML::Node metrics = scrapers["cpu"]["metrics"];
  const std::vector<std::string> per_cpu = {"cpu", "state"};
  for (const char* name : {"system.cpu.time", "system.cpu.utilization"}) {
    EXPECT_EQ(metrics[name]["attributes"].as<std::vector<std::string>>(), per_cpu) << name;
  }
  EXPECT_TRUE(metrics["system.cpu.utilization"]["enabled"].as<bool>());
  EXPECT_FALSE(metrics["system.cpu.logical.count"]["enabled"].as<bool>());
}

TEST(GenerateOtelConfigTest, StartsWithExtensionsAndEndsWithOneLineFeed) {
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with auth" : "without auth");
    const std::string text = GenerateOtelConfig(auth);
    EXPECT_TRUE(text.starts_with("extensions:\n"));
    EXPECT_TRUE(text.ends_with("      exporters: [otlphttp]\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    // Searches the whole text, so three dashes may not appear even inside a comment.
    EXPECT_EQ(text.find("---"), std::string::npos);
  }
}

TEST(GenerateOtelConfigTest, AuthenticationChangesExactlyThreePlaces) {
  const std::string plain = GenerateOtelConfig(false);
  std::string with_auth = GenerateOtelConfig(true);
  EXPECT_EQ(Count(plain, "bearertokenauth"), 0u);
  EXPECT_EQ(Count(plain, "${GATEWAY_TOKEN}"), 0u);
  EXPECT_EQ(Count(with_auth, "bearertokenauth"), 3u);
  EXPECT_EQ(Count(with_auth, "${GATEWAY_TOKEN}"), 1u);

  // Taking the three additions out of the authenticated text gives the plain
  // one back, byte for byte.
  const std::string additions[] = {
      "\n  bearertokenauth:\n    token: \"${GATEWAY_TOKEN}\"",
      "\n    auth:\n      authenticator: bearertokenauth",
      ", bearertokenauth",
  };
  for (const std::string& addition : additions) {
    SCOPED_TRACE(addition);
    ASSERT_EQ(Count(with_auth, addition), 1u);
    with_auth.erase(with_auth.find(addition), addition.size());
  }
  EXPECT_EQ(with_auth, plain);
}

TEST(GenerateOtelConfigTest, ParsesAsTheIntendedStructure) {
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with auth" : "without auth");
    const YAML::Node root = YAML::Load(GenerateOtelConfig(auth));

    const YAML::Node scrapers = root["receivers"]["hostmetrics"]["scrapers"];
    std::vector<std::string> names;
    for (const auto& entry : scrapers) names.push_back(entry.first.as<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"cpu", "disk", "load", "filesystem", "memory", "network",
                                               "paging", "processes", "process"}));
    for (const char* bare : {"disk", "load", "network", "paging", "processes"}) {
      SCOPED_TRACE(bare);
      EXPECT_TRUE(scrapers[bare].IsNull());
    }
    // The process filter is only a commented-out example.
    const YAML::Node process = scrapers["process"];
    EXPECT_FALSE(process["include"].IsDefined());
    EXPECT_EQ(process.size(), 5u);  // four mute keys and metrics

    const YAML::Node exporter = root["exporters"]["otlphttp"];
    EXPECT_EQ(exporter["endpoint"].as<std::string>(), "${GATEWAY_OTLP_ENDPOINT}");
    EXPECT_EQ(exporter["auth"].IsDefined(), auth);
    if (auth) {
      EXPECT_EQ(exporter["auth"]["authenticator"].as<std::string>(), "bearertokenauth");
      EXPECT_EQ(root["extensions"]["bearertokenauth"]["token"].as<std::string>(), "${GATEWAY_TOKEN}");
    }
    EXPECT_EQ(root["service"]["extensions"].size(), auth ? 3u : 2u);

    const YAML::Node layout = root["receivers"]["filelog/process"]["operators"][0]["timestamp"];
    EXPECT_EQ(layout["layout"].as<std::string>(), "%Y-%m-%dT%H:%M:%SZ");

    const YAML::Node pipelines = root["service"]["pipelines"];
    ASSERT_EQ(pipelines.size(), 4u);
    for (const auto& pipeline : pipelines) {
      const std::string name = pipeline.first.as<std::string>();
      SCOPED_TRACE(name);
      const YAML::Node processors = pipeline.second["processors"];
      // The journal's and the host metrics' pipelines mask secrets before
      // anything else.
      const std::size_t first = name == "logs" || name == "metrics" ? 1 : 0;
      ASSERT_EQ(processors.size(), first + 3);
      if (first == 1) {
        EXPECT_EQ(processors[0].as<std::string>(), "transform/secrets");
      }
      EXPECT_EQ(processors[first + 1].as<std::string>(), "batch");
      EXPECT_EQ(processors[first + 2].as<std::string>(), "memory_limiter");
    }
  }
}

// The administrator's words go into the secrets processor and nowhere else:
// a comment line naming them and each of its four statements' rule.
TEST(GenerateOtelConfigTest, SecretWordsChangeTheSecretsProcessorAlone) {
  const std::vector<std::string> words = {"vault-pass", "otp", "signing.key"};
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with auth" : "without auth");
    const std::string plain = GenerateOtelConfig(auth);
    const std::string with_words = GenerateOtelConfig(auth, words);
    const std::string start = "  # Credentials never leave the host";
    const std::string end = "\nexporters:\n";
    ASSERT_EQ(Count(plain, start), 1u);
    ASSERT_EQ(Count(plain, end), 1u);
    EXPECT_EQ(with_words.substr(0, with_words.find(start)), plain.substr(0, plain.find(start)));
    EXPECT_EQ(with_words.substr(with_words.find(end)), plain.substr(plain.find(end)));
    EXPECT_EQ(Count(with_words, "  # Added by TALVORN_SECRET_WORDS: vault-pass, otp, signing.key.\n"),
              1u);
    EXPECT_EQ(Count(plain, "TALVORN_SECRET_WORDS"), 0u);

    const YAML::Node processor = YAML::Load(with_words)["processors"]["transform/secrets"];
    EXPECT_EQ(processor["error_mode"].as<std::string>(), "propagate");
    std::vector<std::string> statements;
    for (const char* kind : {"log_statements", "metric_statements"}) {
      for (const YAML::Node& group : processor[kind]) {
        for (const YAML::Node& statement : group["statements"])
          statements.push_back(statement.as<std::string>());
      }
    }
    ASSERT_EQ(statements.size(), 4u);
    for (const std::string& statement : statements) {
      SCOPED_TRACE(statement.substr(0, 60));
      for (const char* word : {"|vault[-_.]?pass|", "|otp|", "|signing[-_.]?key|"}) {
        EXPECT_EQ(Count(statement, word), 2u) << word;  // ending a name, after a dash
      }
    }
    EXPECT_EQ(GenerateOtelConfig(auth, words), with_words);
  }
}

TEST(SecretScrubRuleTest, WordsTheListCoversAddNothing) {
  const ScrubRule builtin = SecretScrubRule({});
  const std::vector<std::string> covered = {"SECRET", "client-secret", "db_password",   "mysqlpwd",
                                            "apikey", "Api.Key",       "x.access_token"};
  const ScrubRule same = SecretScrubRule(covered);
  EXPECT_EQ(same.pattern, builtin.pattern);
  EXPECT_EQ(same.replacement, builtin.replacement);
  // A separator where the listed word has none, or a word that only starts
  // like one, is a word of its own.
  for (const char* word : {"pass_word", "secrets", "tokenx", "pin"}) {
    SCOPED_TRACE(word);
    EXPECT_NE(SecretScrubRule(std::vector<std::string>{word}).pattern, builtin.pattern);
  }
  // Of two words that cover each other, one is written.
  const ScrubRule twice = SecretScrubRule(std::vector<std::string>{"db_pin", "DB-PIN", "db.pin"});
  EXPECT_EQ(Count(twice.pattern, "db[-_.]?pin"), 2u);
}

// The journal's cursor, the process log's offset and the exporter's queues
// are kept in the one storage folder the installer makes and the
// collector's confinement lets it write; a first start still begins at
// the end of both inputs, and a batch is retried for as long as it takes.
TEST(GenerateOtelConfigTest, InputsAndQueuesAreKeptInTheStorageFolder) {
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with auth" : "without auth");
    const YAML::Node root = YAML::Load(GenerateOtelConfig(auth));
    const YAML::Node storage = root["extensions"]["file_storage"];
    ASSERT_TRUE(storage.IsMap());
    EXPECT_EQ(storage["directory"].as<std::string>(), kStorageDir);
    EXPECT_EQ(storage["directory_permissions"].as<std::string>(), "0700");
    EXPECT_EQ(storage["compaction"]["directory"].as<std::string>(), kStorageDir);

    // Every extension defined is started, and only those.
    std::vector<std::string> defined, started;
    for (const auto& entry : root["extensions"]) defined.push_back(entry.first.as<std::string>());
    for (const auto& name : root["service"]["extensions"]) started.push_back(name.as<std::string>());
    EXPECT_EQ(started, defined);

    for (const char* receiver : {"journald", "filelog/process"}) {
      SCOPED_TRACE(receiver);
      EXPECT_EQ(root["receivers"][receiver]["storage"].as<std::string>(), "file_storage");
      EXPECT_EQ(root["receivers"][receiver]["start_at"].as<std::string>(), "end");
    }
    const YAML::Node exporter = root["exporters"]["otlphttp"];
    EXPECT_EQ(exporter["sending_queue"]["storage"].as<std::string>(), "file_storage");
    EXPECT_TRUE(exporter["sending_queue"]["enabled"].as<bool>());
    EXPECT_EQ(exporter["retry_on_failure"]["max_elapsed_time"].as<std::string>(), "0s");
  }
}

}  // namespace
}  // namespace talvorn::installer
