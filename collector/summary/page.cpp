/*
 * Builds the fleet's HTML page as one string, with its plots as inline SVG, and the security
 * policy that belongs to it. summaryPage() picks the day for the sizes and joins the parts; each
 * plot opens with svgStart(), scales its values into one common frame and closes its own element,
 * and the tables print numbers from the same view. Counts are scaled through scaleTop() and
 * countAxis(), shares on a fixed axis of 0 to 100 %. The style sheet ties the two public functions
 * together: the page embeds its bytes and the policy carries their hash.
 */
#include "summary/page.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "summary/formats.h"

namespace tormel::collector {
namespace {

// The page must embed these bytes unchanged, the leading line break included, because the policy
// holds their hash. That policy also blocks style attributes, so looks are set by class. The rules
// for path.p10 and its siblings outrank those for .p10 alone, which leaves the lines unfilled
// while the circles are filled.
constexpr std::string_view kStyle = R"css(
:root { color-scheme: light; }
body { margin: 0; font: 16px/1.5 system-ui, sans-serif; color: #1d2228; background: #f6f7f9; }
main { max-width: 760px; margin: 0 auto; padding: 24px 16px 48px; }
h1 { font-size: 28px; margin: 0 0 4px; }
h2 { font-size: 20px; margin: 32px 0 8px; }
p { margin: 4px 0; }
nav a { margin-right: 12px; color: #174f7a; }
nav a[aria-current] { font-weight: 700; color: #1d2228; }
svg { display: block; width: 100%; height: auto; background: #fff; border: 1px solid #d5d9de; }
svg text { font: 12px system-ui, sans-serif; fill: #1d2228; }
.axis { stroke: #5b6470; stroke-width: 1; }
.grid { stroke: #e3e6ea; stroke-width: 1; }
.bar { fill: #2f6f9f; }
.p10 { stroke: #8c510a; fill: #8c510a; }
.p50 { stroke: #01665e; fill: #01665e; }
.p90 { stroke: #5e3c99; fill: #5e3c99; }
path.p10, path.p50, path.p90 { fill: none; stroke-width: 2; }
path.p10 { stroke-dasharray: 6 3; }
path.p90 { stroke-dasharray: 2 3; }
table { border-collapse: collapse; margin: 8px 0; font-size: 14px; }
th, td { padding: 2px 10px; text-align: right; border-bottom: 1px solid #d5d9de; }
th:first-child, td:first-child { text-align: left; }
details { margin: 8px 0; }
)css";

// The drawing's frame, in SVG user units; the plot fills the rest.
constexpr double kWidth = 720;
constexpr double kHeight = 260;
constexpr double kLeft = 56;
constexpr double kRight = 16;
constexpr double kTop = 16;
// Room below the baseline for the day labels, 18 units down, and for the legend near the lower
// edge.
constexpr double kBottom = 48;
// The plot is 648 by 196 units with its baseline at y = 212. SVG's y grows downwards, so a share v
// of the plot's height is drawn at kBaseline - kPlotHeight * v.
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;
constexpr double kBaseline = kTop + kPlotHeight;

// Each character is replaced as it is read, so the ampersands put in are not escaped again; a
// second call on the result would do that. A single quote passes through, so attributes must be
// written with double quotes.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For coordinates: a decimal point in every locale, and at most 0.005 units away from the exact
// value.
std::string number(double value) {
  return fmt::format("{:.2f}", value);
}

// A scale's top: the largest count rounded up to 1, 2 or 5 times a power of
// ten, so that the ticks fall on round numbers.
std::uint64_t scaleTop(std::uint64_t largest) {
  // For 40 the candidates run 1, 2, 5, 10, 20 and then 50, the first to reach it; for 12 the
  // result is 20. Zero gives 1, so callers can divide by the result.
  std::uint64_t step = 1;
  for (;;) {
    for (std::uint64_t factor : {1, 2, 5}) {
      if (step * factor >= largest) {
        return std::max<std::uint64_t>(step * factor, 1);
      }
    }
    // Stops before the next step times 5 could overflow; the largest count itself is then the top.
    if (step > UINT64_MAX / 100) {
      return largest;
    }
    step *= 10;
  }
}

// The caller adds its shapes and the closing tag. The id also begins the ids of the title and the
// description, so it must be unique on the page for aria-labelledby to find the right ones. The
// data attributes publish the frame, from which a bar's or point's place can be checked.
std::string svgStart(std::string_view id, std::string_view title, std::string_view description) {
  return fmt::format(
      "<svg id=\"{0}\" role=\"img\" aria-labelledby=\"{0}-title {0}-desc\" viewBox=\"0 0 {1} {2}\" "
      "width=\"{1}\" height=\"{2}\" data-baseline=\"{3}\" data-plot-height=\"{4}\" "
      "xmlns=\"http://www.w3.org/2000/svg\">\n<title id=\"{0}-title\">{5}</title>\n"
      "<desc id=\"{0}-desc\">{6}</desc>\n",
      id, kWidth, kHeight, number(kBaseline), number(kPlotHeight), escaped(title),
      escaped(description));
}

// The left axis of counts from 0 to top, with five ticks.
std::string countAxis(std::uint64_t top, std::string_view label) {
  // top must be the same value the bars are scaled by, or the ticks would not fit them. For 50 the
  // ticks read 0, 12.5, 25, 37.5 and 50: whole values are printed without decimals, others with
  // one.
  std::string svg;
  for (int tick = 0; tick <= 4; ++tick) {
    const double value = static_cast<double>(top) * tick / 4;
    const double y = kBaseline - kPlotHeight * tick / 4;
    svg += fmt::format(
        "<line class=\"grid\" x1=\"{0}\" x2=\"{1}\" y1=\"{2}\" y2=\"{2}\"/>"
        "<text x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5}</text>\n",
        number(kLeft), number(kLeft + kPlotWidth), number(y), number(kLeft - 6), number(y + 4),
        value == static_cast<double>(static_cast<std::uint64_t>(value))
            ? fmt::format("{}", static_cast<std::uint64_t>(value))
            : fmt::format("{:.1f}", value));
  }
  svg += fmt::format(
      "<line class=\"axis\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>"
      "<line class=\"axis\" x1=\"{0}\" x2=\"{3}\" y1=\"{2}\" y2=\"{2}\"/>"
      "<text x=\"12\" y=\"{4}\" transform=\"rotate(-90 12 {4})\" "
      "text-anchor=\"middle\">{5}</text>\n",
      number(kLeft), number(kTop), number(kBaseline), number(kLeft + kPlotWidth),
      number(kTop + kPlotHeight / 2), escaped(label));
  return svg;
}

// Day labels under the x axis: the first, the last, and a few between.
std::string dayLabels(const fleetView& view, double slot) {
  std::string svg;
  const std::size_t count = view.days.size();
  // A sixth of the days, rounded up. For 30 days that is 5: labels at 0, 5 and so on to 25, and
  // also at 29, whose remainder 4 is more than 5 / 2 = 2. For 8 days it is 2, and the last day,
  // with remainder 1, gets no label.
  const std::size_t every = std::max<std::size_t>(1, (count + 5) / 6);
  for (std::size_t i = 0; i < count; ++i) {
    // The last day too, unless it would crowd the label before it.
    const bool last = i + 1 == count && i % every > every / 2;
    if (i % every != 0 && !last) {
      continue;
    }
    // Centred on the slot, like the bars and points above it. substr(5) cuts the year off a day
    // such as 2027-01-04 and would throw for a text of fewer than 5 characters.
    svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n",
                       number(kLeft + slot * (static_cast<double>(i) + 0.5)),
                       number(kBaseline + 18), escaped(view.days[i].day.substr(5)));
  }
  return svg;
}

std::string devicesPlot(const fleetView& view) {
  std::uint64_t largest = 0;
  // Stays null when no day has a device, an empty view included, and the description then does not
  // ask for a first or last day. The strict comparison keeps the earliest of equally busy days.
  const fleetDay* busiest = nullptr;
  for (const auto& day : view.days) {
    if (day.devices > largest) {
      largest = day.devices;
      busiest = &day;
    }
  }
  const std::uint64_t top = scaleTop(largest);
  std::string description =
      busiest == nullptr
          ? std::string("No device reported in this span.")
          : fmt::format(
                "One bar per day from {} to {}; the most devices, {}, on {}. The numbers "
                "are in the table below.",
                view.days.front().day, view.days.back().day, largest, busiest->day);
  std::string svg = svgStart("devices-plot", "Devices per day", description);
  svg += countAxis(top, "devices");
  // Counts at least one slot, so that an empty view does not divide by zero.
  const double slot = kPlotWidth / static_cast<double>(std::max<std::size_t>(view.days.size(), 1));
  for (std::size_t i = 0; i < view.days.size(); ++i) {
    const fleetDay& day = view.days[i];
    // With 40 devices and a top of 50 the bar is 156.8 units high and starts at y = 55.2. A day
    // without devices still gets a bar, of height 0, so that bars and days stay one to one.
    const double height = kPlotHeight * static_cast<double>(day.devices) / static_cast<double>(top);
    svg += fmt::format(
        "<rect class=\"bar\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" data-day=\"{}\" "
        "data-devices=\"{}\"><title>{}: {} devices</title></rect>\n",
        number(kLeft + slot * static_cast<double>(i) + slot * 0.1), number(kBaseline - height),
        number(slot * 0.8), number(height), escaped(day.day), day.devices, escaped(day.day),
        day.devices);
  }
  svg += dayLabels(view, slot);
  return svg + "</svg>\n";
}

std::string sizesPlot(const fleetDay* day) {
  // Without a day to show, the plot keeps its place on the page as an empty axis from 0 to 1, and
  // its description says why.
  if (day == nullptr) {
    return svgStart("sizes-plot", "RAM sizes",
                    fmt::format("No day in this span has {} devices or more to show.",
                                kMinimumShownDevices)) +
           countAxis(1, "devices") + "</svg>\n";
  }
  std::uint64_t largest = 0;
  for (const auto& group : day->totals) {
    largest = std::max(largest, group.devices);
  }
  const std::uint64_t top = scaleTop(largest);
  std::string svg = svgStart(
      "sizes-plot", "RAM sizes on " + day->day,
      fmt::format("Devices by total memory on {}, one bar per range of sizes, smallest first; "
                  "ranges of fewer than {} devices are merged. The numbers are in the table below.",
                  day->day, kMinimumShownDevices));
  svg += countAxis(top, "devices");
  // Every group gets the same width, however many buckets were merged into it; the data attributes
  // tell its first and last bucket.
  const double slot = kPlotWidth / static_cast<double>(day->totals.size());
  for (std::size_t i = 0; i < day->totals.size(); ++i) {
    const shownBucket& group = day->totals[i];
    const double height =
        kPlotHeight * static_cast<double>(group.devices) / static_cast<double>(top);
    const double x = kLeft + slot * static_cast<double>(i);
    svg += fmt::format(
        "<rect class=\"bar\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" data-first-bucket=\"{}\" "
        "data-last-bucket=\"{}\" data-devices=\"{}\"><title>{}: {} devices</title></rect>\n"
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n",
        number(x + slot * 0.1), number(kBaseline - height), number(slot * 0.8), number(height),
        group.firstBucket, group.lastBucket, group.devices, escaped(totalRangeText(group)),
        group.devices, number(x + slot / 2), number(kBaseline + 18),
        escaped(totalRangeText(group)));
  }
  return svg + "</svg>\n";
}

// Ties a percentile's field to its name, which also serves as the CSS class and as the data-series
// value.
struct series {
  const char* name;
  double ratioPercentiles::*value;
};
// The table's columns follow this order, but their headings, the legend and the style sheet's
// classes are written out by hand, so a change here has to be made there too.
constexpr std::array<series, 3> kSeries = {{{"p10", &ratioPercentiles::p10},
                                            {"p50", &ratioPercentiles::p50},
                                            {"p90", &ratioPercentiles::p90}}};

std::string percentilesPlot(const fleetView& view) {
  // Counts the days with percentiles. Zero selects the wording that needs no first or last day,
  // which an empty view could not give.
  std::size_t shown = 0;
  for (const auto& day : view.days) {
    shown += day.percentiles ? 1 : 0;
  }
  std::string svg = svgStart(
      "ratios-plot", "Available memory share, percentiles per day",
      shown == 0
          ? fmt::format("No day in this span has {} devices or more, so no percentiles are shown.",
                        kMinimumShownDevices)
          : fmt::format("The 10th (dashed), 50th (solid) and 90th (dotted) percentile of the "
                        "devices' available share of memory, per day from {} to {}, on a scale of "
                        "0 to 100 %. The numbers are in the table below.",
                        view.days.front().day, view.days.back().day));
  // Draws its own grid because countAxis() prints counts: this scale runs from 0 to 100 % in steps
  // of 25, whatever the data.
  for (int tick = 0; tick <= 4; ++tick) {
    const double y = kBaseline - kPlotHeight * tick / 4;
    svg += fmt::format(
        "<line class=\"grid\" x1=\"{0}\" x2=\"{1}\" y1=\"{2}\" y2=\"{2}\"/>"
        "<text x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5} %</text>\n",
        number(kLeft), number(kLeft + kPlotWidth), number(y), number(kLeft - 6), number(y + 4),
        tick * 25);
  }
  svg += fmt::format(
      "<line class=\"axis\" x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\"/>"
      "<line class=\"axis\" x1=\"{0}\" x2=\"{3}\" y1=\"{2}\" y2=\"{2}\"/>\n",
      number(kLeft), number(kTop), number(kBaseline), number(kLeft + kPlotWidth));
  const double slot = kPlotWidth / static_cast<double>(std::max<std::size_t>(view.days.size(), 1));
  for (const auto& line : kSeries) {
    std::string path;
    std::string points;
    // False at the start and after each day without percentiles, so that the next point begins
    // with M, a move, and not with L, a line from the point before. A day alone between two gaps
    // therefore has no line and shows by its circle only.
    bool joined = false;
    for (std::size_t i = 0; i < view.days.size(); ++i) {
      const fleetDay& day = view.days[i];
      if (!day.percentiles) {
        joined = false;
        continue;
      }
      const double value = (*day.percentiles).*line.value;
      const double x = kLeft + slot * (static_cast<double>(i) + 0.5);
      // A share of 0.5 lies at y = 212 - 98 = 114, and a share of 1 at the plot's upper edge, y =
      // 16.
      const double y = kBaseline - kPlotHeight * value;
      path += fmt::format("{}{} {} ", joined ? "L" : "M", number(x), number(y));
      joined = true;
      // data-value keeps the value unrounded, while the coordinates have two decimals and the
      // title has the text for readers.
      points += fmt::format(
          "<circle class=\"{0}\" cx=\"{1}\" cy=\"{2}\" r=\"3\" data-day=\"{3}\" "
          "data-series=\"{0}\" data-value=\"{4}\"><title>{3}: {0} {5}</title></circle>\n",
          line.name, number(x), number(y), escaped(day.day), value, percentText(value));
    }
    if (!path.empty()) {
      path.pop_back();
      svg += fmt::format("<path class=\"{}\" d=\"{}\"/>\n", line.name, path);
    }
    // SVG paints later elements over earlier ones, so the points go after their line.
    svg += points;
  }
  svg += dayLabels(view, slot);
  // The legend, as words beside each line's look.
  double x = kLeft;
  // The entries start at x = 56, 226 and 396, and are drawn even when no day has percentiles.
  for (const auto& [name, text] :
       {std::pair{"p10", "10th percentile"}, std::pair{"p50", "50th percentile"},
        std::pair{"p90", "90th percentile"}}) {
    svg += fmt::format(
        "<path class=\"{0}\" d=\"M{1} {2} L{3} {2}\"/><text x=\"{4}\" y=\"{5}\">{6}</text>\n", name,
        number(x), number(kHeight - 10), number(x + 24), number(x + 30), number(kHeight - 6), text);
    x += 170;
  }
  return svg + "</svg>\n";
}

// One row per day of the view. A day without percentiles keeps its row and shows a dash in each of
// their columns, so the gaps in the plot can be read here as well.
std::string daysTable(const fleetView& view) {
  std::string html =
      "<details><summary>The numbers per day</summary>\n<table id=\"days-table\">\n"
      "<thead><tr><th scope=\"col\">Day</th><th scope=\"col\">Devices</th>"
      "<th scope=\"col\">10th percentile</th><th scope=\"col\">50th percentile</th>"
      "<th scope=\"col\">90th percentile</th></tr></thead>\n<tbody>\n";
  for (const auto& day : view.days) {
    html += fmt::format("<tr><th scope=\"row\">{}</th><td>{}</td>", escaped(day.day), day.devices);
    for (const auto& line : kSeries) {
      html += fmt::format("<td>{}</td>",
                          day.percentiles ? percentText((*day.percentiles).*line.value) : "-");
    }
    html += "</tr>\n";
  }
  return html + "</tbody></table></details>\n";
}

// Without a day there is no table, and the caller appends the empty result as it is.
std::string sizesTable(const fleetDay* day) {
  if (day == nullptr) {
    return "";
  }
  std::string html =
      "<table id=\"sizes-table\">\n<thead><tr><th scope=\"col\">Total memory</th>"
      "<th scope=\"col\">Devices</th></tr></thead>\n<tbody>\n";
  for (const auto& group : day->totals) {
    html += fmt::format("<tr><th scope=\"row\">{}</th><td>{}</td></tr>\n",
                        escaped(totalRangeText(group)), group.devices);
  }
  return html + "</tbody></table>\n";
}

std::string base64Sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  // SHA-256's 32 bytes become 4 * 11 = 44 characters, and EVP_EncodeBlock() writes a NUL after
  // them: the extra byte is room for it, and the resize below cuts it off.
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                      static_cast<int>(length));
  // A negative result would turn into a huge size in the cast, so it is held at 0.
  encoded.resize(static_cast<std::size_t>(std::max(written, 0)));
  return encoded;
}

}  // namespace

const std::string& pageSecurityPolicy() {
  // Built once, on the first call, and the language keeps two threads from doing it at the same
  // time. base-uri, form-action and frame-ancestors do not fall back to default-src, so each has
  // to be named.
  static const std::string policy =
      "default-src 'none'; style-src 'sha256-" + base64Sha256(kStyle) +
      "'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

// days serves only the wording and the mark on the current link; it is not compared with the
// view's length. A value other than the four choices marks no link.
std::string summaryPage(const fleetView& view, int days) {
  // Points into view, and is null when no day has a histogram to show; the plot and the table of
  // sizes both accept that.
  const fleetDay* latest = latestShownDay(view);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>RAM Tormel fleet</title>\n<style>";
  // Appended and not formatted: fmt would read the braces of the CSS as fields.
  html += kStyle;
  html += "</style>\n</head>\n<body>\n<main>\n<h1>RAM Tormel fleet</h1>\n";
  if (!view.days.empty()) {
    html += fmt::format("<p>The last {} days, {} to {} (UTC).</p>\n", days,
                        escaped(view.days.front().day), escaped(view.days.back().day));
  }
  html += fmt::format(
      "<p>No bucket of fewer than {0} devices is shown on its own: it is merged with its "
      "neighbour. Percentiles are shown only for days of {0} devices or more.</p>\n",
      kMinimumShownDevices);
  html += "<nav aria-label=\"Span\">";
  for (int choice : {7, 30, 90, 366}) {
    html += fmt::format("<a href=\"/?days={0}\"{1}>{0} days</a>", choice,
                        choice == days ? " aria-current=\"page\"" : "");
  }
  html += "</nav>\n";
  html += "<h2>Devices per day</h2>\n" + devicesPlot(view) + daysTable(view);
  html += "<h2>RAM sizes</h2>\n";
  if (latest != nullptr) {
    html += fmt::format("<p>On {}, the newest day with a histogram to show.</p>\n",
                        escaped(latest->day));
  }
  html += sizesPlot(latest) + sizesTable(latest);
  html += "<h2>Available memory share</h2>\n" + percentilesPlot(view);
  html += "</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace tormel::collector
