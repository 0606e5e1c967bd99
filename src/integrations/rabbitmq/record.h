// The RabbitMQ record of the payload: management API trees and octet rates. Each struct lists
// its members with their JSON keys in declared order through `visit` (json_encode.h); default
// member values are the record's empty value.
#pragma once

#include "stats/json_encode.h"
#include "stats/json_value.h"

namespace corvanel {

struct Rabbitmq {
  Map<JsonValue> Overview;
  Map<JsonValue> Exchanges;
  Map<JsonValue> Nodes;
  Map<JsonValue> Queues;
  double SentOctets = 0;
  double ReceivedOctets = 0;
  bool Skip = false;
  bool operator==(const Rabbitmq&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("overview", Overview);
    v("exchanges", Exchanges);
    v("nodes", Nodes);
    v("queues", Queues);
    v("sent_octets", SentOctets);
    v("received_octets", ReceivedOctets);
    v("skip", Skip);
  }
};

}  // namespace corvanel
