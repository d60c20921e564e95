// Every format of a run from its one result document in memory: what
// `kestrum --format X` prints at the end of a run and what `kestrum report
// --format X` prints of the saved document are the same call on the same
// data, so they match by construction.
#ifndef KESTRUM_HOST_FORMATS_RENDER_H_
#define KESTRUM_HOST_FORMATS_RENDER_H_

#include <optional>
#include <string>
#include <string_view>

#include "formats/report.h"
#include "model/result_document.h"

namespace kcli {

// The formats a result document renders in.
enum class DocFormat { text, markdown, csv, json, html, openmetrics };

// The format named `name` ("text", "markdown", "csv", "json", "html",
// "openmetrics"); nullopt for any other word.
std::optional<DocFormat> doc_format_named(std::string_view name);

// `d` in format `f`; `style` shapes the text format only. json is the
// document's own text; html the page (html_report.h); openmetrics the
// figures, none for a failed run; text, markdown and csv the tables of the
// replay, none for a failed run that measured nothing. The words beside
// the figures are the document's, never worded here. Fails only for those
// three, with the document's replay_error.
Result<std::string> render_document(DocFormat f, const ResultDocument& d, const Style& style);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_RENDER_H_
