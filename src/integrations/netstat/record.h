// The netstat record of the payload: socket, route and interface tables. Each struct lists its
// members with their JSON keys in declared order through `visit` (json_encode.h); default member
// values are the record's empty value.
#pragma once

#include <cstdint>
#include <string>

#include "stats/json_encode.h"

namespace corvanel {

struct FormattedSockTabEntry {
  std::string Proto;
  std::int64_t RecvQ = 0;
  std::int64_t SendQ = 0;
  std::string LocalAddress;
  std::string ForeignAddress;
  std::uint16_t LocalPort = 0;
  std::uint16_t ForeignPort = 0;
  std::string User;
  std::string Inode;
  std::string NetworkProtocol;
  std::int64_t Pid = 0;
  std::string ProgramName;
  bool operator==(const FormattedSockTabEntry&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("proto", Proto);
    v("recv_q", RecvQ);
    v("send_q", SendQ);
    v("local_address", LocalAddress);
    v("foreign_address", ForeignAddress);
    v("local_port", LocalPort);
    v("foreign_port", ForeignPort);
    v("user", User);
    v("inode", Inode);
    v("network_protocol", NetworkProtocol);
    v("pid", Pid);
    v("program_name", ProgramName);
  }
};

struct FormattedKernelRoutes {
  std::string Destination;
  std::string Gateway;
  std::string Genmask;
  std::string Flags;
  std::int64_t Mss = 0;
  std::int64_t Window = 0;
  std::int64_t Irtt = 0;
  std::string Iface;
  bool operator==(const FormattedKernelRoutes&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("destination", Destination);
    v("gateway", Gateway);
    v("genmask", Genmask);
    v("flags", Flags);
    v("mss", Mss);
    v("window", Window);
    v("irtt", Irtt);
    v("iface", Iface);
  }
};

struct FormattedInterfaces {
  std::string Name;
  std::int64_t Mtu = 0;
  std::int64_t RxOk = 0;
  std::int64_t RxErr = 0;
  std::int64_t RxDrp = 0;
  std::int64_t RxOvr = 0;
  std::int64_t TxOk = 0;
  std::int64_t TxErr = 0;
  std::int64_t TxDrp = 0;
  std::int64_t TxOvr = 0;
  std::string Flg;
  bool operator==(const FormattedInterfaces&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("iface", Name);
    v("mtu", Mtu);
    v("rx_ok", RxOk);
    v("rx_err", RxErr);
    v("rx_drp", RxDrp);
    v("rx_ovr", RxOvr);
    v("tx_ok", TxOk);
    v("tx_err", TxErr);
    v("tx_drp", TxDrp);
    v("tx_ovr", TxOvr);
    v("flg", Flg);
  }
};

struct Netstat {
  List<FormattedSockTabEntry> Ports;
  List<FormattedKernelRoutes> KernelRoutes;
  List<FormattedInterfaces> NetworkInterfaces;
  bool operator==(const Netstat&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("ports", Ports);
    v("kernel_routes", KernelRoutes);
    v("network_interfaces", NetworkInterfaces);
  }
};

}  // namespace corvanel
