// The detail report's parser, the call that fetches it, and the words for
// the errno names and I/O modes it holds.
#include "model/detail.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "kestrum.h"

namespace kcli {

Result<RunDetail> parse_detail(const std::string& text) {
  RunDetail d;
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (j.at("schema").get<int>() != kDetailSchema) {
      return Error{"detail report of an unknown schema " + j.at("schema").dump()};
    }
    d.state = j.at("state").get<int>();
    d.errno_name = j.value("errno", "");
    d.errno_text = j.value("errno_text", "");
    for (const nlohmann::json& t : j.at("tests")) {
      const std::string label = t.at("test").get<std::string>();
      const int i = plan_index(label);
      if (i < 0) return Error{"malformed detail report: unknown test " + label};
      TestDetail& td = d.tests[static_cast<size_t>(i)];
      td.present = true;
      td.done = t.at("done").get<int>() != 0;
      td.buffered = t.at("io").get<std::string>() != "direct";
      td.io_reason = t.value("io_reason", "");
      td.ops = t.at("ops").get<uint64_t>();
      td.has_figures = t.contains("mbps");
      if (td.has_figures) {
        td.mbps = t.at("mbps").get<double>();
        td.iops = t.at("iops").get<double>();
        td.mean_lat_us = t.at("mean_lat_us").get<double>();
      }
      const nlohmann::json& lat = t.at("lat_us");
      for (int k = 0; k < kLatencyCount; ++k) {
        td.lat_us[static_cast<size_t>(k)] = lat.at(kLatencyKeys[k]).get<double>();
      }
      td.mbps_over_time = t.at("mbps_over_time").get<std::vector<double>>();
      td.interval_lengths_ms = t.at("interval_lengths_ms").get<std::vector<double>>();
      td.worker_errors = t.at("worker_errors").get<int>();
      td.worker_errno = t.value("worker_errno", "");
    }
  } catch (const nlohmann::json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{std::string("malformed detail report: ") + e.what()};
  }
  return d;
}

const char* fetch_detail(int32_t id) {
#ifdef KESTRUM_DETAIL_SCHEMA
  return kestrum_detail(id);
#else
  (void)id;
  return nullptr;
#endif
}

int errno_of_name(std::string_view name) {
  if (name.empty()) return 0;
  for (int e = 1; e < 4096; ++e) {
    const char* n = strerrorname_np(e);
    if (n != nullptr && name == n) return e;
  }
  return 0;
}

std::string cause_of(const std::string& errno_name, const std::string& text) {
  const int e = errno_of_name(errno_name);
  if (e != 0) return failure_cause(e);
  return text.empty() ? errno_name : text;
}

std::string buffered_reason(const std::string& io_reason) {
  if (io_reason == "page cache") {
    return "the file system does not do direct I/O on this file: figures include the page cache";
  }
  if (io_reason == "alignment") {
    return "the device's direct-I/O alignment exceeds the block size: figures include the "
           "page cache";
  }
  if (io_reason == "EINVAL" || io_reason.empty()) {
    return "direct I/O refused by the file system: figures include the page cache";
  }
  return "direct I/O refused (" + io_reason + "): figures include the page cache";
}

}  // namespace kcli
