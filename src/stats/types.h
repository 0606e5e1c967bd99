// The host records of the payload the collectors fill, and each integration's status entry. Every
// record is a plain value; `visit` lists its members with their JSON keys in declared order (see
// json_encode.h for how types are written). The document that holds them is
// integrations/payload.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/send_data_log.h"
#include "stats/json_encode.h"

namespace corvanel {

// Plain records that nest from serverData down to single readings and together form the posted
// document. Each has a visit template that hands its members, paired with their JSON keys, to a
// callable given by the caller, so the encoder needs no knowledge of the individual types. The
// order of the calls inside visit sets the order of the keys, and a member left out of visit is
// not sent. Numbers start at 0, so a reading that was never made goes out as 0.
struct CpuDescription {
  std::string ModelName;
  std::int64_t Total = 0;
  template <class V>
  void visit(V&& v) const {
    v("model_name", ModelName);
    v("total", Total);
  }
};

struct Description {
  std::string Hostname;
  std::string Os;
  std::string Uptime;
  std::string Timezone;
  // Becomes a nested object under "cpu", not extra keys beside "hostname".
  CpuDescription Cpu;
  std::string Type;
  template <class V>
  void visit(V&& v) const {
    v("hostname", Hostname);
    v("os", Os);
    v("uptime", Uptime);
    v("timezone", Timezone);
    v("cpu", Cpu);
    v("type", Type);
  }
};

struct CpuLoadAverage {
  double Min1 = 0;
  double Min5 = 0;
  double Min15 = 0;
  template <class V>
  void visit(V&& v) const {
    // The keys start with a digit, which a C++ name cannot, hence the different member names.
    v("1min", Min1);
    v("5min", Min5);
    v("15min", Min15);
  }
};

struct MemoryUsage {
  std::uint64_t Free = 0;
  std::uint64_t Used = 0;
  std::uint64_t Total = 0;
  std::uint64_t Cache = 0;
  std::uint64_t Buffers = 0;
  template <class V>
  void visit(V&& v) const {
    v("free", Free);
    v("used", Used);
    v("total", Total);
    v("cache", Cache);
    v("buffers", Buffers);
  }
};

struct DiskUsage {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::uint64_t Free = 0;
  double UsedPercent = 0;
  template <class V>
  void visit(V&& v) const {
    v("total", Total);
    v("used", Used);
    v("free", Free);
    v("used_percent", UsedPercent);
  }
};

struct PartitionIO {
  std::uint64_t Read = 0;
  std::uint64_t Write = 0;
  template <class V>
  void visit(V&& v) const {
    v("read", Read);
    v("write", Write);
  }
};

// The disk maps are always objects: {} when nothing was read.
struct DiskIO {
  std::uint64_t Read = 0;
  std::uint64_t Write = 0;
  std::map<std::string, PartitionIO> Partitions;
  template <class V>
  void visit(V&& v) const {
    v("read", Read);
    v("write", Write);
    v("partitions", Partitions);
  }
};

// The middle level of NestedDiskIO. A reading sits at nested_disk_io, partitions, a group name,
// partitions, a partition name, read; DiskIO has one map level fewer.
struct PartitionGroupIO {
  std::uint64_t Read = 0;
  std::uint64_t Write = 0;
  std::map<std::string, PartitionIO> Partitions;
  template <class V>
  void visit(V&& v) const {
    v("read", Read);
    v("write", Write);
    v("partitions", Partitions);
  }
};

struct NestedDiskIO {
  std::uint64_t Read = 0;
  std::uint64_t Write = 0;
  std::map<std::string, PartitionGroupIO> Partitions;
  template <class V>
  void visit(V&& v) const {
    v("read", Read);
    v("write", Write);
    v("partitions", Partitions);
  }
};

// In and out are counted separately for packets and drops, and the byte counts use the names sent
// and received. All are unsigned, so a collector must not store a negative difference.
struct NetworkUsage {
  std::uint64_t Sent = 0;
  std::uint64_t Received = 0;
  std::uint64_t PacketsIn = 0;
  std::uint64_t PacketsOut = 0;
  std::uint64_t DroppedIn = 0;
  std::uint64_t DroppedOut = 0;
  template <class V>
  void visit(V&& v) const {
    v("sent", Sent);
    v("received", Received);
    v("packets_in", PacketsIn);
    v("packets_out", PacketsOut);
    v("dropped_in", DroppedIn);
    v("dropped_out", DroppedOut);
  }
};

struct Statistics {
  // The member has the same name as its type and hides it inside this class. The struct keyword
  // still reaches the type; GCC rejects the bare form because the name would change its meaning.
  struct CpuLoadAverage CpuLoadAverage;
  std::map<std::string, double> CpuUsage;  // "cpu1".."cpuN" and "average"
  struct MemoryUsage MemoryUsage;
  // Needs the struct keyword inside the template argument for the same reason, while NetworkUsage
  // below does not, as its member is called Network.
  std::map<std::string, struct DiskUsage> DiskUsage;  // by device name
  struct DiskIO DiskIO;
  struct NestedDiskIO NestedDiskIO;
  std::map<std::string, NetworkUsage> Network;  // by interface name
  template <class V>
  void visit(V&& v) const {
    v("cpu_load_average", CpuLoadAverage);
    v("cpu_usage", CpuUsage);
    v("memory_usage", MemoryUsage);
    v("disk_usage", DiskUsage);
    v("disk_io", DiskIO);
    v("nested_disk_io", NestedDiskIO);
    v("network", Network);
  }
};

struct CpuConsumer {
  double CpuUsage = 0;
  // Text here and in MemoryConsumer, but a number in SingleProcess: "pid" is a JSON string in the
  // two consumer lists and a JSON number in "all_processes".
  std::string Pid;
  std::string Cmd;
  std::string Name;
  template <class V>
  void visit(V&& v) const {
    v("cpu_usage", CpuUsage);
    v("pid", Pid);
    v("cmd", Cmd);
    v("name", Name);
  }
};

struct MemoryConsumer {
  // Shares its name with the MemoryUsage record but is a single number here, so inside this class
  // the plain name means the member.
  double MemoryUsage = 0;
  std::string Pid;
  std::string Cmd;
  std::string Name;
  template <class V>
  void visit(V&& v) const {
    v("memory_usage", MemoryUsage);
    v("pid", Pid);
    v("cmd", Cmd);
    v("name", Name);
  }
};

struct Processes {
  // A list that is never created is written as null and one created without entries as an array,
  // so a collector that found nothing should still create it if the reader expects an array.
  List<struct CpuConsumer> CpuConsumer;
  List<struct MemoryConsumer> MemoryConsumer;
  template <class V>
  void visit(V&& v) const {
    v("cpu_consumer", CpuConsumer);
    v("memory_consumer", MemoryConsumer);
  }
};

struct SingleProcess {
  std::int32_t Pid = 0;
  std::string Name;
  std::int64_t CreateTime = 0;  // milliseconds since the Unix epoch
  std::int32_t Parent = 0;
  double CpuUsage = 0;
  double MemoryUsage = 0;
  std::string Cmd;
  std::int32_t Threads = 0;
  std::string Username;
  // A list, so "status" is sent as an array even for a single state.
  List<std::string> Status;
  template <class V>
  void visit(V&& v) const {
    v("pid", Pid);
    v("name", Name);
    v("create_time", CreateTime);
    v("parent", Parent);
    v("cpu_usage", CpuUsage);
    v("memory_usage", MemoryUsage);
    v("cmd", Cmd);
    v("threads", Threads);
    v("username", Username);
    v("status", Status);
  }
};

struct Service {
  // Sent under the key "name", the one member here whose key differs from its own name.
  std::string Unit;
  std::string Load;
  std::string Active;
  std::string Status;
  std::string Description;
  template <class V>
  void visit(V&& v) const {
    v("name", Unit);
    v("load", Load);
    v("active", Active);
    v("status", Status);
    v("description", Description);
  }
};

// One integration's entry in "integrations_status".
struct IntegrationStatus {
  std::string Name;  // the status name, sent as "type_id"
  // 1 when found on the host, otherwise 0. It is independent of the two numbers below: an entry
  // can be 0 here and still have ConfigStatus 1.
  std::int64_t Exists = 0;
  // 0 when the config file is missing or not set up, 1 when it is set up, 2 when reading it failed
  // for another reason.
  std::int64_t ConfigStatus = 0;
  // Becomes 1 only after ConfigStatus is 1 and the quick test has passed or the entry needs none.
  std::int64_t Status = 0;
  // Compares all four members, so two entries are equal only when name and numbers all match.
  bool operator==(const IntegrationStatus&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("type_id", Name);
    v("exists", Exists);
    v("config_status", ConfigStatus);
    v("status", Status);
  }
};

}  // namespace corvanel
