/*
 * Walks a JsonValue tree recursively, picking the writer call from the type the variant holds,
 * while the one shared JsonWriter keeps the comma state across all levels.
 */
#include "stats/json_encode.h"

#include <variant>

namespace corvanel {

void writeJsonValue(JsonWriter& w, const JsonValue& v) {
  struct Visitor {
    JsonWriter& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    // A NaN or infinity is written as 0 and leaves the writer with a failure text.
    void operator()(double d) const { w.number(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const JsonValue::Array& a) const {
      w.beginArray();
      for (const auto& e : a) writeJsonValue(w, e);
      w.endArray();
    }
    void operator()(const JsonValue::Object& o) const {
      // std::map orders the keys by bytes, as every map in the payload.
      w.beginObject();
      for (const auto& [k, e] : o) {
        w.key(k);
        writeJsonValue(w, e);
      }
      w.endObject();
    }
  };
  std::visit(Visitor{w}, v.value);
}

}  // namespace corvanel
