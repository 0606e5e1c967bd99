// The posted document: serverData, and the collected Data with the host records and every
// integration's record in the order the node reads them. It sits above the integrations' folders,
// beside the table, so it can hold their records by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/send_data_log.h"
#include "integrations/records.h"  // every folder's record.h (generated)
#include "stats/json_encode.h"
#include "stats/types.h"

namespace corvanel {

struct Data {
  struct Description Description;
  struct Statistics Statistics;
  List<std::string> Ips;
  struct Processes Processes;
  List<SingleProcess> AllProcesses;
  List<std::string> Softwares;
  List<Service> Services;
  List<SendDataLog> Log;
  List<IntegrationStatus> IntegrationsStatus;
  struct Netstat Netstat;
  struct Docker Docker;
  struct Mysql Mysql;
  struct Nginx Nginx;
  struct Apache Apache;
  SupervisorContainer Supervisor;
  struct Fpm Fpm;
  struct Redis Redis;
  struct Redis Keydb;
  struct Mongo Mongo;
  Haproxy HAProxy;
  struct Postgresql Postgresql;
  struct Iis Iis;
  struct Varnish Varnish;
  struct DiskHealth DiskHealth;
  struct Rabbitmq Rabbitmq;
  struct Couchdb Couchdb;
  template <class V>
  void visit(V&& v) const {
    v("description", Description);
    v("statistics", Statistics);
    v("ips", Ips);
    v("processes", Processes);
    v("all_processes", AllProcesses);
    v("softwares", Softwares);
    v("services", Services);
    v("log", Log);
    v("integrations_status", IntegrationsStatus);
    v("netstat", Netstat);
    v("docker", Docker);
    v("mysql", Mysql);
    v("nginx", Nginx);
    v("apache", Apache);
    v("supervisor", Supervisor);
    v("fpm", Fpm);
    v("redis", Redis);
    v("keydb", Keydb);
    v("mongo", Mongo);
    v("haproxy", HAProxy);
    v("postgresql", Postgresql);
    v("iis", Iis);
    v("varnish", Varnish);
    v("disk_health", DiskHealth);
    v("rabbitmq", Rabbitmq);
    v("couchdb", Couchdb);
  }
};

// The posted document.
struct serverData {
  struct Data Data;
  std::string Version;
  std::vector<std::string> Logs;
  std::int64_t Platform = 0;
  template <class V>
  void visit(V&& v) const {
    v("data", Data);
    v("version", Version);
    v("logs", Logs);
    v("platform", Platform);
  }
};

// The document as posted. Fails with the writer's text ("json: unsupported value: NaN") when a
// float cannot be written; the text is then unusable and not returned.
[[nodiscard]] Result<std::string> encodeServerData(const serverData& document);

}  // namespace corvanel
