// The collector's configuration document, kept as the text it is. Only
// three places depend on whether bearer-token authentication is on: the
// extension itself, the exporter's authenticator and the service's
// extension list. The document is cut at those places.
#include "internal/installer/collector_config.h"

#include <string_view>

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

  # Secrets given on a command line never leave in a journal record (sudo's
  # log line, _CMDLINE and every other text field) nor in a process's
  # command line among the host metrics (sudo's, while the run it started
  # lasts): the values of --token and --api-key-secret, with one or two
  # dashes and "=" or spaces, and of TALVORN_GATEWAY_TOKEN= and
  # TALVORN_API_KEY_SECRET= become ***. What cannot be masked is not sent.
  transform/secrets:
    error_mode: propagate
    log_statements:
      - context: log
        statements:
          - 'replace_all_patterns(body, "value", "(^|[^A-Za-z0-9_-])(--?(?:token|api-key-secret))(=|[[:space:]]+)[^[:space:]]+", "$1$2$3***") where IsMap(body)'
          - 'replace_all_patterns(body, "value", "(^|[^A-Za-z0-9_])(TALVORN_GATEWAY_TOKEN|TALVORN_API_KEY_SECRET)=[^[:space:]]+", "$1$2=***") where IsMap(body)'
          - 'replace_pattern(body, "(^|[^A-Za-z0-9_-])(--?(?:token|api-key-secret))(=|[[:space:]]+)[^[:space:]]+", "$1$2$3***") where IsString(body)'
          - 'replace_pattern(body, "(^|[^A-Za-z0-9_])(TALVORN_GATEWAY_TOKEN|TALVORN_API_KEY_SECRET)=[^[:space:]]+", "$1$2=***") where IsString(body)'
    metric_statements:
      - context: resource
        statements:
          - 'replace_pattern(attributes["process.command_line"], "(^|[^A-Za-z0-9_-])(--?(?:token|api-key-secret))(=|[[:space:]]+)[^[:space:]]+", "$1$2$3***")'
          - 'replace_pattern(attributes["process.command_line"], "(^|[^A-Za-z0-9_])(TALVORN_GATEWAY_TOKEN|TALVORN_API_KEY_SECRET)=[^[:space:]]+", "$1$2=***")'

exporters:
  # All telemetry goes to the gateway collector over HTTPS
  otlphttp:
    endpoint: ${GATEWAY_OTLP_ENDPOINT})yaml";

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

}  // namespace

std::string GenerateOtelConfig(bool with_auth) {
  std::string document;
  document += kExtensions;
  if (with_auth) document += kAuthExtension;
  document += kBody;
  if (with_auth) document += kExporterAuth;
  document += kExporterRestAndTelemetry;
  document += with_auth ? kServiceExtensionsWithAuth : kServiceExtensions;
  document += kPipelines;
  return document;
}

}  // namespace talvorn::installer
