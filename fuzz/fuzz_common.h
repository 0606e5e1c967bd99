// What the fuzz targets share: the input as text, an invariant check that stops the run (libFuzzer
// and the replay driver both report an abort), and the payload encoding every parsed record goes
// through on its way to the service, whose JSON must always read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "stats/json_encode.h"
#include "stats/json_writer.h"

namespace corvanel::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// A record the parsers built from outside text, written as the payload writes it.
template <class T>
void encodeChecked(const T& record) {
  JsonWriter w;
  writeValue(w, record);
  require(nlohmann::json::accept(w.text()), "payload JSON of a parsed record does not read back");
}

}  // namespace corvanel::fuzz
