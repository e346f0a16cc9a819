/*
 * Checks the finished page as text, by reading elements and attributes back out of its SVG with
 * regular expressions. The tests build a view, render it with summaryPage() and compare the
 * geometry with the numbers it should stand for, taking the baseline and the plot's height from
 * the data attributes of the SVG itself. So the frame may change its size without a change here,
 * as long as those attributes change with it. The last test hashes the style sheet found in the
 * page and looks for that hash in the policy.
 */
#include "summary/page.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>

#include "summary/test_fleet.h"

namespace tormel::collector {
namespace {

using attributes = std::map<std::string, std::string>;

// The elements of one kind inside the SVG of the given id, with their
// attributes.
std::vector<attributes> elementsIn(const std::string& page, const std::string& svgId,
                                   const std::string& tag) {
  // If the SVG is missing, the check records it and substr() then throws, which ends the test.
  const auto start = page.find("<svg id=\"" + svgId + "\"");
  EXPECT_NE(start, std::string::npos) << svgId;
  const std::string svg = page.substr(start, page.find("</svg>", start) - start);
  std::vector<attributes> found;
  // Attribute names may hold letters and hyphens only. That fits rect, circle and path as the page
  // writes them; an element with a name such as x1 would not be found.
  const std::regex element("<" + tag + "((?: [a-zA-Z-]+=\"[^\"]*\")*)/?>");
  const std::regex attribute(" ([a-zA-Z-]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element);
       it != std::sregex_iterator(); ++it) {
    attributes parsed;
    // A named copy, because the inner iterator points into the string for as long as it runs.
    const std::string text = (*it)[1];
    for (auto a = std::sregex_iterator(text.begin(), text.end(), attribute);
         a != std::sregex_iterator(); ++a) {
      parsed[(*a)[1]] = (*a)[2];
    }
    found.push_back(parsed);
  }
  return found;
}

// Throws when the attribute is missing or does not begin with a number, which fails the test at
// that point.
double numberOf(const attributes& element, const std::string& name) {
  return std::stod(element.at(name));
}

// Reads the opening tag alone. The id is part of the pattern and so is not among the attributes
// returned.
attributes svgOf(const std::string& page, const std::string& id) {
  const std::regex open("<svg id=\"" + id + "\"((?: [a-zA-Z-]+=\"[^\"]*\")*)>");
  std::smatch match;
  EXPECT_TRUE(std::regex_search(page, match, open)) << id;
  attributes parsed;
  const std::string text = match[1];
  const std::regex attribute(" ([a-zA-Z-]+)=\"([^\"]*)\"");
  for (auto a = std::sregex_iterator(text.begin(), text.end(), attribute);
       a != std::sregex_iterator(); ++a) {
    parsed[(*a)[1]] = (*a)[2];
  }
  return parsed;
}

// Bars stand on the baseline and their heights keep the counts' ratios.
void expectBarsMatch(const std::string& page, const std::string& id,
                     const std::vector<std::uint64_t>& counts) {
  // counts must be in the order of the bars on the page. A wrong number of bars leaves this helper
  // early, but the calling test goes on.
  SCOPED_TRACE(id);
  const attributes svg = svgOf(page, id);
  const double baseline = numberOf(svg, "data-baseline");
  const double plotHeight = numberOf(svg, "data-plot-height");
  const auto bars = elementsIn(page, id, "rect");
  ASSERT_EQ(bars.size(), counts.size());
  std::uint64_t largest = 0;
  for (auto count : counts) {
    largest = std::max(largest, count);
  }
  // Units of height per device, taken from the tallest bar. The other bars may come before it, so
  // their heights are compared in a second pass. If all counts are zero it stays 0, and every bar
  // must be flat.
  double perDevice = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_EQ(std::stoull(bars[i].at("data-devices")), counts[i]);
    const double height = numberOf(bars[i], "height");
    // The page rounds coordinates to two decimals, so the sum of two of them can be 0.01 off; the
    // tolerance leaves some room above that.
    EXPECT_NEAR(numberOf(bars[i], "y") + height, baseline, 0.02);
    EXPECT_LE(height, plotHeight + 0.01);
    if (counts[i] == largest && largest > 0) {
      perDevice = height / static_cast<double>(largest);
      // The scale's top is at most 2.5 times the largest count.
      EXPECT_GE(height, plotHeight / 2.5);
    }
  }
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_NEAR(numberOf(bars[i], "height"), perDevice * static_cast<double>(counts[i]), 0.02);
  }
}

TEST(SummaryPage, DrawsTheDevicesAndSizesBarsFromTheNumbers) {
  const fleetView view = testing::testFleet();
  const std::string page = summaryPage(view, 4);
  // The largest count, 40, gives a scale up to 50, so the day of 3 devices is drawn 11.76 units
  // high and the day of none has a bar of height 0.
  expectBarsMatch(page, "devices-plot", {40, 3, 0, 12});
  // The newest day's 12 devices are all in one merged group, hence a single bar that names its
  // first and last bucket.
  expectBarsMatch(page, "sizes-plot", {12});
  const auto bars = elementsIn(page, "sizes-plot", "rect");
  EXPECT_EQ(bars[0].at("data-first-bucket"), "-1");
  EXPECT_EQ(bars[0].at("data-last-bucket"), "5");
  EXPECT_NE(page.find("<title id=\"sizes-plot-title\">RAM sizes on 2027-01-04</title>"),
            std::string::npos);
}

TEST(SummaryPage, PlacesAPointPerShownPercentileAtItsValue) {
  const std::string page = summaryPage(testing::testFleet(), 4);
  const attributes svg = svgOf(page, "ratios-plot");
  const double baseline = numberOf(svg, "data-baseline");
  const double plotHeight = numberOf(svg, "data-plot-height");
  const auto points = elementsIn(page, "ratios-plot", "circle");
  // Two days of the four have percentiles to show, three series each.
  ASSERT_EQ(points.size(), 6u);
  std::map<std::string, double> byKey;
  for (const auto& point : points) {
    const double value = numberOf(point, "data-value");
    EXPECT_NEAR(numberOf(point, "cy"), baseline - plotHeight * value, 0.02);
    byKey[point.at("data-day") + " " + point.at("data-series")] = value;
  }
  // Exact comparison of doubles works because data-value is written with enough digits to read
  // back as the same number.
  EXPECT_EQ(byKey, (std::map<std::string, double>{{"2027-01-01 p10", 0.2},
                                                  {"2027-01-01 p50", 0.35},
                                                  {"2027-01-01 p90", 0.6},
                                                  {"2027-01-04 p10", 0.05},
                                                  {"2027-01-04 p50", 0.5},
                                                  {"2027-01-04 p90", 1}}));
  // The days between are a gap in the lines, not a line through them.
  EXPECT_EQ(elementsIn(page, "ratios-plot", "path").size(), 6u);
  // The series are drawn before the legend, so the first path is that of p10. Its two points are
  // each reached by a move; the other paths are two more series and three legend samples.
  EXPECT_EQ(elementsIn(page, "ratios-plot", "path")[0].at("d").find('L'), std::string::npos);
}

TEST(SummaryPage, AnEmptySpanStillDrawsItsThreePlotsWithWords) {
  // A span of 30 days without any data: the page must still render, although there is no busiest
  // day, no day for the sizes and no percentile.
  const fleetView view = viewOf(spanEndingAt(testing::kNoon, 30), {});
  const std::string page = summaryPage(view, 30);
  for (const char* id : {"devices-plot", "sizes-plot", "ratios-plot"}) {
    EXPECT_NE(page.find(std::string("<svg id=\"") + id + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(elementsIn(page, "sizes-plot", "rect").size(), 0u);
  EXPECT_EQ(elementsIn(page, "ratios-plot", "circle").size(), 0u);
  EXPECT_NE(page.find("No device reported in this span."), std::string::npos);
}

// Computes the hash apart from the page's own helper, which is local to its source file. The 64
// bytes hold the 44 characters and the NUL that EVP_EncodeBlock() adds.
std::string base64Sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string encoded(64, '\0');
  encoded.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, length)));
  return encoded;
}

TEST(SummaryPage, HasNoScriptAndItsOneStyleSheetIsAllowedByItsHash) {
  const std::string page = summaryPage(testing::testFleet(), 4);
  // Style attributes are banned along with scripts because the policy's hash allows the style
  // element only, so a browser would ignore them.
  for (const char* banned :
       {"<script", " style=", " onload", " onclick", "javascript:", "http://w"}) {
    // The SVG namespace is the one address on the page.
    const std::string text = banned;
    std::size_t at = page.find(text);
    if (text == "http://w") {
      // Steps over each occurrence of the namespace, 26 characters long, and stops at the first
      // other address or at the end of the page.
      while (at != std::string::npos && page.compare(at, 26, "http://www.w3.org/2000/svg") == 0) {
        at = page.find(text, at + 1);
      }
    }
    EXPECT_EQ(at, std::string::npos) << banned;
  }
  const auto open = page.find("<style>");
  const auto close = page.find("</style>");
  ASSERT_NE(open, std::string::npos);
  // A second style element would need a hash of its own in the policy.
  EXPECT_EQ(page.find("<style>", open + 1), std::string::npos);
  // The 7 is the length of the opening tag. The text between the tags, line breaks included, is
  // what a browser hashes, so the hash is taken from the page and not from the source.
  const std::string style = page.substr(open + 7, close - open - 7);
  const std::string& policy = pageSecurityPolicy();
  EXPECT_TRUE(policy.starts_with("default-src 'none'; ")) << policy;
  EXPECT_NE(policy.find("style-src 'sha256-" + base64Sha256(style) + "'"), std::string::npos)
      << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
}

}  // namespace
}  // namespace tormel::collector
