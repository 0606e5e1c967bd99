// The Docker record of the payload: containers, images, volumes and networks. Each struct lists
// its members with their JSON keys in declared order through `visit` (json_encode.h); default
// member values are the record's empty value.
#pragma once

#include <cstdint>
#include <string>

#include "stats/json_encode.h"

namespace corvanel {

struct DockerDiskUsage {
  std::string Type;
  // Both counts are text because the client may send a number or a string: 3 is kept as "3", 1.5
  // as "1.5", and a missing active count as "<nil>".
  std::string ActiveCount;
  std::string TotalCount;
  // Bytes, unsigned: a summary line with a negative size yields no record instead of wrapping to a
  // huge value.
  std::uint64_t Size = 0;
  bool operator==(const DockerDiskUsage&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("type", Type);
    v("active_count", ActiveCount);
    v("total_count", TotalCount);
    v("size", Size);
  }
};

struct DockerImage {
  std::string Id;
  std::string Repository;
  std::string Tag;
  std::string CreatedSince;
  // Just this size is converted to bytes; the shared and unique sizes keep the client's text, such
  // as "0B" and "187MB".
  std::uint64_t Size = 0;
  std::string SharedSize;
  std::string UniqueSize;
  std::string Containers;
  bool operator==(const DockerImage&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("id", Id);
    v("repository", Repository);
    v("tag", Tag);
    v("created_since", CreatedSince);
    v("size", Size);
    v("shared_size", SharedSize);
    v("unique_size", UniqueSize);
    v("containers", Containers);
  }
};

struct DockerContainer {
  std::string Id;
  std::string Image;
  std::string Command;
  std::string RunningFor;
  std::string Status;
  std::string Ports;
  std::string Name;
  std::uint64_t Size = 0;
  // This and the next three members come from the container's stats line and stay empty when it
  // has none, as for a stopped container.
  std::string CpuPercent;
  std::string MemoryPercent;
  std::string BlockIo;
  std::string NetIo;
  bool operator==(const DockerContainer&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("id", Id);
    v("image", Image);
    v("command", Command);
    v("running_for", RunningFor);
    v("status", Status);
    v("ports", Ports);
    v("name", Name);
    v("size", Size);
    v("cpu_percent", CpuPercent);
    v("memory_percent", MemoryPercent);
    v("block_io", BlockIo);
    v("net_io", NetIo);
  }
};

struct DockerVolume {
  std::string Driver;
  std::string Name;
  // The client's count kept as text, such as "1", while `Size` is a number of bytes.
  std::string Links;
  std::uint64_t Size = 0;
  bool operator==(const DockerVolume&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("driver", Driver);
    v("name", Name);
    v("links", Links);
    v("size", Size);
  }
};

struct DockerNetwork {
  std::string Id;
  std::string Name;
  std::string Driver;
  std::string Scope;
  bool operator==(const DockerNetwork&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("id", Id);
    v("name", Name);
    v("driver", Driver);
    v("scope", Scope);
  }
};

// An absent list means its command or document failed; a present but empty one means the command
// ran and gave no usable entry. Keep the two apart when filling the record.
struct Docker {
  List<DockerDiskUsage> DiskUsages;
  List<DockerImage> Images;
  List<DockerContainer> Containers;
  Map<DockerContainer> ContainersMap;  // key: the container's name, cleaned
  // Also 0 when the containers could not be read, so it says "none running" just when `Containers`
  // is present.
  std::int64_t UpContainersCount = 0;
  List<DockerVolume> Volumes;
  List<DockerNetwork> Networks;
  bool Skip = false;
  // Compares member by member, so a record from a pass in which every command failed equals
  // `Docker{}`.
  bool operator==(const Docker&) const = default;
  template <class V>
  void visit(V&& v) const {
    // The key is singular although the member is plural. Keys are written out by hand, so renaming
    // a member leaves the payload unchanged.
    v("disk_usage", DiskUsages);
    v("images", Images);
    v("containers", Containers);
    v("containers_map", ContainersMap);
    v("up_containers_count", UpContainersCount);
    v("volumes", Volumes);
    v("networks", Networks);
    v("skip", Skip);
  }
};

}  // namespace corvanel
