// The report people look at and share: one self-contained HTML page, made
// from a result document (kestrum-result/1) or from a merged fleet document
// (kestrum-merge/1, as kestrum merge --format json writes it). Inline CSS
// and inline SVG only: no script, font, image or any other file is loaded,
// so the page opens offline, from a mail attachment, and looks the same
// everywhere.
#ifndef KESTRUM_HOST_FORMATS_HTML_REPORT_H_
#define KESTRUM_HOST_FORMATS_HTML_REPORT_H_

#include <string>
#include <string_view>

#include "formats/fleet.h"
#include "model/error.h"
#include "model/result_document.h"

namespace kcli {

// The page for the document `text`, a function of that text alone: the page
// that `kestrum report` makes of a saved document is byte for byte the one
// that `--format html` wrote at the end of its run. A result document's
// page carries the document itself, as a download link. Every text from
// outside (directory and host names, device models, error texts) is
// escaped, so it shows as text. Fails, with a reason that names `file`, for
// text that is neither kind of document, or one of a newer schema.
Result<std::string> render_html(std::string_view text, const std::string& file);

// The page of a result document already read: `d` and `replay` its views
// (result_document.h), `text` its text, which the page carries.
std::string render_result_page(const Document& d, const Replay& replay, std::string_view text);

// The page of `kestrum compare --format html`: both documents' targets and
// settings, the warnings, a row per test (each side's MB/s, NEW/BASE, the
// verdict, the rank test's p, the p99 of each side) and NEW/BASE as a
// chart, all from compare_documents' report `c` of `base` and `now`.
std::string render_compare_html(const Document& base, const Document& now,
                                const CompareReport& c);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_HTML_REPORT_H_
