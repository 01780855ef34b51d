// The collector's configuration document, kept as the text it is. Only
// three places depend on whether bearer-token authentication is on: the
// extension itself, the exporter's authenticator and the service's
// extension list; and one on the administrator's sensitive words: the
// secrets processor. The document is cut at those places into pieces.
#include "internal/installer/collector_config.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/installer/scrub_rule.h"

#include "internal/installer/collector_version.h"

namespace talvorn::installer {
namespace {

constexpr std::string_view kExtensions = R"yaml(extensions:
  health_check:
    endpoint: 0.0.0.0:13133
  # The place kept in the journal and in the process log, and the sending
  # queue while the gateway is away, in root's folder (the installer makes
  # it; the collector too, should it be gone). Compacted once a drained
  # queue leaves the files mostly empty.
  file_storage:
    directory: /var/lib/tvn-collector-agent/storage
    create_directory: true
    directory_permissions: "0700"
    compaction:
      directory: /var/lib/tvn-collector-agent/storage
      on_rebound: true)yaml";

constexpr std::string_view kAuthExtension = R"yaml(
  bearertokenauth:
    token: "${GATEWAY_TOKEN}")yaml";

constexpr std::string_view kBody = R"yaml(

receivers:
  hostmetrics:
    collection_interval: 30s
    scrapers:
      cpu:
        metrics:
          system.cpu.utilization:
            enabled: true
      disk:
      load:
      filesystem:
        metrics:
          system.filesystem.utilization:
            enabled: true
      memory:
        metrics:
          system.memory.utilization:
            enabled: true
      network:
      paging:
      processes:
      process:
        # Keep the log quiet when some /proc fields cannot be read
        mute_process_name_error: true
        mute_process_exe_error: true
        mute_process_io_error: true
        mute_process_user_error: true

        # The key process metrics, enabled explicitly (optional)
        metrics:
          process.cpu.utilization:
            enabled: true
          process.memory.usage:
            enabled: true
          process.memory.virtual:
            enabled: true
          process.disk.io:
            enabled: true
          process.threads:
            enabled: true

        # Per-process metrics multiply quickly: keep cardinality under control
        # Uncomment to scrape only specific processes
        # include:
        #   match_type: regexp
        #   names:
        #     - "kubelet"
        #     - "containerd"
        #     - "dockerd"
        #     - "etcd"
        #     - "kube.*"

  # Custom identity metrics (hostname and cluster name, with the ou label)
  prometheus/custom:
    config:
      scrape_configs:
      - job_name: 'custom-metrics'
        scrape_interval: 60s
        static_configs:
        - targets: ['localhost:9999']

  # Logs read directly from the systemd journal: from the end on the first
  # start, from the last record read (its cursor kept) after that
  journald:
    directory: /var/log/journal
    priority: info
    start_at: end
    storage: file_storage

  # The JSON process records, read as logs: from the end on the first
  # start, from the offset kept after that
  filelog/process:
    include:
      - /var/log/otel-collector/process-metrics.log
    start_at: end
    storage: file_storage
    operators:
      - type: json_parser
        timestamp:
          parse_from: attributes.timestamp
          layout: '%Y-%m-%dT%H:%M:%SZ'

processors:
  batch:
    send_batch_size: 100
    timeout: 30s

  memory_limiter:
    check_interval: 5s
    limit_mib: 600
    spike_limit_mib: 200

  resource:
    attributes:
    - key: instance
      value: ${HOSTNAME}
      action: upsert
    - key: hostname
      value: ${HOSTNAME}
      action: upsert
    - key: job
      value: otel-hostmetrics
      action: upsert
    - key: ou
      value: ${OU}
      action: upsert
    - key: entity_id
      value: ${ENTITY_ID}
      action: upsert
    - key: agent_type
      value: systemd
      action: upsert

  resource/logs:
    attributes:
    - key: hostname
      value: ${HOSTNAME}
      action: upsert
    - key: ou
      value: ${OU}
      action: upsert
    - key: job
      value: otel-journalctl-logs
      action: upsert
    - key: entity_id
      value: ${ENTITY_ID}
      action: upsert
    - key: agent_type
      value: systemd
      action: upsert

  resource/process:
    attributes:
    - key: hostname
      value: ${HOSTNAME}
      action: upsert
    - key: ou
      value: ${OU}
      action: upsert
    - key: job
      value: otel-process-metrics
      action: upsert
    - key: entity_id
      value: ${ENTITY_ID}
      action: upsert
    - key: log_type
      value: process_metrics
      action: upsert
    - key: agent_type
      value: systemd
      action: upsert

)yaml";

constexpr std::string_view kSecretsComment =
    R"yaml(  # Credentials never leave the host, neither in a journal record (every
  # text field: sudo's log line, _CMDLINE, MESSAGE...) nor in a process's
  # command line among the host metrics: the value after a sensitive word
  # that ends a name (--NAME VALUE, -NAME VALUE, NAME=VALUE, NAME: VALUE),
  # the credentials after Authorization: (and Bearer, Basic...) and the
  # password of a URL's user information become ***. A record is never
  # dropped for a secret; what cannot be scrubbed is not sent.
)yaml";

constexpr std::string_view kSecretsStatements = R"yaml(  transform/secrets:
    error_mode: propagate
    log_statements:
      - context: log
        statements:
          - 'replace_all_patterns(body, "value", RULE) where IsMap(body)'
          - 'replace_pattern(body, RULE) where IsString(body)'
    metric_statements:
      - context: resource
        statements:
          - 'replace_pattern(attributes["process.command_line"], RULE)'
          - 'replace_pattern(attributes["process.command"], RULE)'

)yaml";

constexpr std::string_view kExporter = R"yaml(exporters:
  # All telemetry goes to the gateway collector over HTTPS
  otlphttp:
    endpoint: ${GATEWAY_OTLP_ENDPOINT})yaml";

// Sits at the depth of endpoint, as a key of otlphttp. The authenticator name must match the
// extension key in kExtensionsWithAuth.
constexpr std::string_view kExporterAuth = R"yaml(
    auth:
      authenticator: bearertokenauth)yaml";

constexpr std::string_view kExporterRestAndTelemetry = R"yaml(
    timeout: 30s
    # A batch is tried again for as long as the gateway stays away (every
    # 30 s at most), and waits on disk meanwhile: one queue for the metrics
    # and one for the logs, of queue_size batches each.
    retry_on_failure:
      enabled: true
      initial_interval: 5s
      max_interval: 30s
      max_elapsed_time: 0s
    sending_queue:
      enabled: true
      num_consumers: 4
      queue_size: 2000
      storage: file_storage

service:
  telemetry:
    metrics:
      address: 0.0.0.0:8888

)yaml";

constexpr std::string_view kServiceExtensions = "  extensions: [health_check, file_storage]";
constexpr std::string_view kServiceExtensionsWithAuth =
    "  extensions: [health_check, file_storage, bearertokenauth]";

constexpr std::string_view kPipelines = R"yaml(

  pipelines:
    # Host metrics pipeline
    metrics:
      receivers: [hostmetrics]
      processors: [transform/secrets, resource, batch, memory_limiter]
      exporters: [otlphttp]

    # Custom metrics pipeline
    metrics/custom:
      receivers: [prometheus/custom]
      processors: [resource, batch, memory_limiter]
      exporters: [otlphttp]

    # Journal logs pipeline
    logs:
      receivers: [journald]
      processors: [transform/secrets, resource/logs, batch, memory_limiter]
      exporters: [otlphttp]

    # Process metrics as logs pipeline
    logs/process:
      receivers: [filelog/process]
      processors: [resource/process, batch, memory_limiter]
      exporters: [otlphttp]
)yaml";

// The collector's own metrics on port 8888 of every address, as 0.113.0
// reads them, and through the Prometheus reader of the later releases'
// telemetry settings, with the metric names 0.113.0 gives: no unit or type
// suffix ("otelcol_exporter_sent_metric_points", not "..._total"), no
// otel_scope_info series.
constexpr std::string_view kMetricsAddress = R"yaml(
    metrics:
      address: 0.0.0.0:8888
)yaml";
constexpr std::string_view kMetricsReader = R"yaml(
    metrics:
      readers:
        - pull:
            exporter:
              prometheus:
                host: 0.0.0.0
                port: 8888
                without_type_suffix: true
                without_units: true
                without_scope_info: true
)yaml";

// The CPU scraper's metrics as 0.113.0 reports them, and with the per-CPU
// attribute and the logical CPU count that 0.157.0 turned the other way:
// one series per logical CPU and state, and no count.
constexpr std::string_view kCpuMetrics = R"yaml(
      cpu:
        metrics:
          system.cpu.utilization:
            enabled: true
)yaml";
constexpr std::string_view kCpuMetricsPerCpu = R"yaml(
      cpu:
        metrics:
          system.cpu.time:
            attributes: [cpu, state]
          system.cpu.utilization:
            enabled: true
            attributes: [cpu, state]
          system.cpu.logical.count:
            enabled: false
)yaml";

// What later releases read differently, each change from the release that
// made it. The component names otlphttp, filelog and hostmetrics stay: the
// releases up to the newest known (0.166.0) take them as aliases of
// otlp_http (0.144.0), file_log and host_metrics, with a warning at start,
// and they name the exporter in the collector's own metrics as 0.113.0 does.
constexpr ReleaseChange kReleaseChanges[] = {
    // service.telemetry.metrics.address is ignored (its feature gate
    // promoted) and later refused: the metrics go through the
    // OpenTelemetry SDK, whose Prometheus names gain suffixes unless the
    // reader says otherwise.
    {.since = "0.123.0", .from = kMetricsAddress, .to = kMetricsReader},
    // system.cpu.time and system.cpu.utilization are summed over the
    // logical CPUs unless their `cpu` attribute is asked for, and
    // system.cpu.logical.count is on by default.
    {.since = "0.157.0", .from = kCpuMetrics, .to = kCpuMetricsPerCpu},
};

// Every `from` in `document` replaced by `to`.
void ReplaceAll(std::string& document, std::string_view from, std::string_view to) {
  for (std::size_t at = document.find(from); at != std::string::npos; at = document.find(from, at)) {
    document.replace(at, from.size(), to);
    at += to.size();
  }
}

// `words` after `lead` as comment lines of at most 78 columns, the last
// word followed by a full stop.
std::string WordsComment(std::string_view lead, const std::vector<std::string_view>& words) {
  std::string comment;
  std::string line = "  # " + std::string(lead);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string word = std::string(words[i]) + (i + 1 < words.size() ? "," : ".");
    if (line.size() + 1 + word.size() > 78) {
      comment += line + "\n";
      line = "  #";
    }
    line += " " + word;
  }
  return comment + line + "\n";
}

// `text` as an OTTL string inside a YAML single-quoted scalar.
std::string QuotedForStatement(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return quoted + "\"";
}

// The secrets processor, its rule written into each statement.
std::string SecretsProcessor(std::span<const std::string> secret_words) {
  std::string processor(kSecretsComment);
  processor += WordsComment("Sensitive words:", {kBuiltinSecretWords.begin(), kBuiltinSecretWords.end()});
  if (!secret_words.empty()) {
    processor +=
        WordsComment("Added by TALVORN_SECRET_WORDS:", {secret_words.begin(), secret_words.end()});
  }
  const ScrubRule rule = SecretScrubRule(secret_words);
  const std::string arguments =
      QuotedForStatement(rule.pattern) + ", " + QuotedForStatement(rule.replacement);
  std::string_view statements = kSecretsStatements;
  for (std::size_t at; (at = statements.find("RULE")) != std::string_view::npos;) {
    processor += std::string(statements.substr(0, at)) + arguments;
    statements = statements.substr(at + 4);
  }
  return processor + std::string(statements);
}

}  // namespace

std::span<const ReleaseChange> ReleaseChanges() { return kReleaseChanges; }

std::string GenerateOtelConfig(bool with_auth, std::span<const std::string> secret_words,
                               std::string_view version) {
  std::string document;
  document += kExtensions;
  if (with_auth) document += kAuthExtension;
  document += kBody;
  document += SecretsProcessor(secret_words);
  document += kExporter;
  if (with_auth) document += kExporterAuth;
  document += kExporterRestAndTelemetry;
  document += with_auth ? kServiceExtensionsWithAuth : kServiceExtensions;
  document += kPipelines;
  const auto release = ParseCollectorRelease(version);
  for (const ReleaseChange& change : kReleaseChanges) {
    const auto since = ParseCollectorRelease(change.since);
    if (release && since && *release >= *since) ReplaceAll(document, change.from, change.to);
  }
  return document;
}

}  // namespace talvorn::installer
