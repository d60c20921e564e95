// The one dispatch from a result document to its formats.
#include "formats/render.h"

#include <algorithm>
#include <utility>

#include "formats/html_report.h"
#include "formats/openmetrics.h"

namespace kcli {

// The match is exact and case matters: "HTML" gives nullopt. A new format needs an entry here and
// a case in render_document.
std::optional<DocFormat> doc_format_named(std::string_view name) {
  static constexpr std::pair<std::string_view, DocFormat> kNames[] = {
      {"text", DocFormat::text}, {"markdown", DocFormat::markdown},
      {"csv", DocFormat::csv},   {"json", DocFormat::json},
      {"html", DocFormat::html}, {"openmetrics", DocFormat::openmetrics}};
  for (const auto& [n, f] : kNames) {
    if (name == n) return f;
  }
  return std::nullopt;
}

Result<std::string> render_document(DocFormat f, const ResultDocument& d, const Style& style) {
  const Replay& r = d.replay;
  switch (f) {
    // Returned before replay_error is looked at, so a document that cannot be replayed still gives
    // its JSON.
    case DocFormat::json: return d.text;
    case DocFormat::html:
      if (d.replay_error) return *d.replay_error;
      return render_result_page(d.doc, d.replay, d.text);
    case DocFormat::openmetrics:
      // A failed run gives an empty string, without even the "# EOF" line. The figures come from
      // the document itself, so replay_error plays no part.
      return d.doc.error.empty() ? render_openmetrics(d.doc) : std::string();
    case DocFormat::text:
    case DocFormat::markdown:
    case DocFormat::csv: break;
  }
  // Has to come before aggregate, which works on the replayed runs.
  if (d.replay_error) return *d.replay_error;
  const Stats stats = aggregate(r.runs);
  // A failed run shows the figures it measured before the failure; with
  // none there is no table.
  if (r.failed && std::none_of(stats.begin(), stats.end(),
                               [](const TestStat& t) { return t.mbps.n > 0; })) {
    return std::string();
  }
  // CSV gets the plan alone, so the directory, warnings and notes of the context do not show in
  // it.
  if (f == DocFormat::csv) return render_csv(stats, r.ctx.plan);
  if (f == DocFormat::markdown) return render_markdown(r.ctx, stats);
  return render_text(r.ctx, stats, style);
}

}  // namespace kcli
