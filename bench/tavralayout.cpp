// Page layout: builds, lays out and frees each page given with the fixed-metric host and
// prints the time and memory each step takes, and how many elements and boxes it made.
// Not a test; run it from a release build, e.g. on /usr/share/doc/nodejs/api/all.html.
// --examples DIR writes large generated pages into DIR (a 100,000-row table, the same with
// a fixed layout, a 100,000-line pre, 50,000 nested list items, 3,000 and 100,000 floats,
// 100,000 floats of mixed sizes on both sides, 160,000 plain divs, a column flex of 200,000 ordered items, 200,000 bordered spans,
// 1,000 to 20,000 centred boxes holding a float each, and 1,000 and 20,000 boxes with a float
// and a top margin collapsing through them, a float of 25,000 blocks with percentage edges
// (sized to its content by measuring them): floats that move with their box, whose layout
// time must grow linearly with the count; column flex boxes nested 20 and 40 deep in a page
// of full height, whose layout must grow linearly with the depth, and the same 20 and 40
// deep with percentage paddings and margins, whose every level has a width of its own;
// inline-blocks, floats, abs-pos boxes and centred column flex items nested 20 and 40 deep,
// each level holding text, a percentage padding and a percentage table cell, whose layout
// must grow linearly with the depth, and more such nests: floats, inline-blocks and table
// cells of percentage paddings, boxes placed by their grandparent, fixed boxes, tables of
// percentage widths in each other's cells; row flex boxes nested 20 and 40 deep beside,
// and inside, a block of percentage paddings, and rows and columns alternating; a float,
// with and without a percentage padding,
// holding a 5,000-row table with percentage columns (measured for its max-content width); a
// div tree 500 deep under
// 1 and under 10,000 rules whose ancestor part matches nothing, and those rules on one
// level, whose difference is the cost of matching them) and lays them out too; they are
// made on each run,
// never kept with the sources. --write-only stops after writing them, so that one page can
// be timed or profiled on its own. --help prints the usage.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/stopwatch.h"
#include "tavra/document/document.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/support/fixedhost.h"

using namespace tavra;

namespace {

size_t CountBoxes(const TTavraRenderItem* root) {
  size_t count = 0;
  std::vector<const TTavraRenderItem*> pending{root};
  while (!pending.empty()) {
    const TTavraRenderItem* item = pending.back();
    pending.pop_back();
    if (!item) continue;
    ++count;
    for (const auto& child : item->Children) pending.push_back(child.get());
  }
  return count;
}

// Writes the generated example pages into dir; their paths.
std::vector<std::string> WriteExamples(const std::string& dir) {
  struct TExample {
    const char* Name;
    std::function<void(std::ostream&)> Body;
  };
  auto rows = [](std::ostream& out, const char* table) {
    out << table;
    for (int i = 0; i < 100000; ++i)
      out << "<tr><td>a" << i << "</td><td>b" << i << "</td><td>c" << i << "</td><td>d" << i << "</td></tr>\n";
    out << "</table>";
  };
  auto floats = [](std::ostream& out, int n) {
    for (int i = 0; i < n; ++i) out << "<div style=\"float:left;width:100px;height:20px\">" << i << "</div>";
  };
  // Widths 1-37 px and heights 1-13 px in a fixed pseudo-random order, every third float
  // on the right: rows of ragged gaps that later, narrower floats may still fill.
  auto raggedFloats = [](std::ostream& out, int n) {
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % range;
    };
    for (int i = 0; i < n; ++i)
      out << "<div style=\"float:" << (i % 3 == 2 ? "right" : "left") << ";width:" << 1 + next(37)
          << "px;height:" << 1 + next(13) << "px\"></div>";
  };
  // Each box moves its float after its layout: auto margins centre it.
  auto centred = [](std::ostream& out, int n) {
    for (int i = 0; i < n; ++i)
      out << "<div style=\"width:400px;margin:0 auto;height:10px\"><div style=\"float:left;width:10px;height:10px\">"
             "</div></div>\n";
  };
  // Each box moves up with its float: its child's top margin collapses through it into the
  // gap the previous box's bottom margin left.
  auto collapsing = [](std::ostream& out, int n) {
    for (int i = 0; i < n; ++i)
      out << "<div style=\"margin-bottom:20px\"><div style=\"margin-top:10px;height:10px\">"
             "<div style=\"float:left;width:10px;height:10px\"></div></div></div>\n";
  };
  // Column flex boxes of full height, each holding the next.
  auto columnNest = [](std::ostream& out, int depth) {
    out << "<style>html,body{height:100%}</style>";
    for (int i = 0; i < depth; ++i) out << "<div style=\"display:flex;flex-direction:column;height:100%\">";
    out << "<div style=\"height:5px\">x</div>";
  };
  // The same with percentage paddings and margins, the edges of an application's shell.
  auto percentNest = [](std::ostream& out, int depth) {
    for (int i = 0; i < depth; ++i) out << "<div style=\"display:flex;flex-direction:column;padding:1%;margin:1% 2%\">";
    out << "<div style=\"width:50%;padding:2%\">some words that wrap<br>and a line of their own</div>";
  };
  // The shell's edges on boxes of full height: every level's height a percentage of its
  // parent's, whose edges are percentages of yet another width.
  auto fullPercentNest = [](std::ostream& out, int depth) {
    out << "<style>html,body{height:100%}</style>";
    for (int i = 0; i < depth; ++i)
      out << "<div style=\"display:flex;flex-direction:column;height:100%;padding:1%;margin:1%\">";
    out << "<div style=\"width:50%;padding:2%\">some words that wrap<br>and a line of their own</div>";
  };
  // Boxes sized to their content, each holding the next after a sentence, a block with
  // percentage padding and a table whose first cell is a percentage: every level is
  // measured, and its measurements must be made once, not once for each level above it.
  auto contentNest = [](std::ostream& out, const char* kind, int depth) {
    const char* sentence = "The quick brown fox jumps over the lazy dog near the bank.";
    const std::string k = kind;
    for (int i = 0; i < depth; ++i) {
      if (k == "inline-block") out << "<div style=\"display:inline-block;border:1px solid\">";
      if (k == "float") out << "<div style=\"float:left;border:1px solid\">";
      if (k == "absolute")
        out << "<div style=\"position:relative\"><div style=\"position:absolute;left:2px;top:14px;border:1px solid\">";
      if (k == "column")
        out << "<div style=\"display:flex;flex-direction:column;align-items:center;border:1px solid\">";
      out << sentence << "<div style=\"padding:0 3%\">" << sentence << "</div><table><tr><td style=\"width:40%\">"
          << sentence << "</td><td>cell</td></tr></table>\n";
    }
  };
  // More kinds of nest, each level holding a sentence, a block with percentage paddings and
  // a table whose first cell is a percentage: boxes with a percentage padding of their own
  // (nothing while measured, a share of their width while laid out), boxes placed by an
  // ancestor other than their parent, fixed boxes, and tables of percentage widths in each
  // other's cells.
  auto paddedNest = [](std::ostream& out, const char* kind, int depth) {
    const char* sentence = "The quick brown fox jumps over the lazy dog near the bank.";
    const std::string k = kind;
    if (k == "absolute-grandparent") out << "<div style=\"position:relative\">";
    if (k == "percent-tables") out << "<div style=\"display:inline-block\">";
    for (int i = 0; i < depth; ++i) {
      if (k == "percent-tables") {
        out << "<table style=\"width:" << 50 + i * 7 % 50 << "%\"><tr><td style=\"padding:1%;width:40%\">" << sentence
            << "</td><td>";
        continue;
      }
      const bool odd = i % 2 == 1;
      if (k == "float" || (k == "alternating" && !odd)) out << "<div style=\"float:left;padding:1%;border:1px solid\">";
      if (k == "inline-block" || (k == "alternating" && odd))
        out << "<div style=\"display:inline-block;padding:1%;border:1px solid\">";
      if (k == "cell") out << "<table><tr><td style=\"padding:1%;border:1px solid\">";
      if (k == "absolute-grandparent") out << "<div style=\"position:absolute;top:10px\"><div style=\"padding:1%\">";
      if (k == "fixed")
        out << "<div style=\"position:fixed;left:" << i % 10 + 1 << "%;top:" << i * 3 << "px;padding:1%;border:1px solid\">";
      if (k == "absolute-column")
        out << (odd ? "<div style=\"display:flex;flex-direction:column;align-items:center;padding:1%\">"
                    : "<div style=\"position:absolute;top:10px;padding:1%\">");
      out << sentence << "<div style=\"padding:2% 3%\">" << sentence << "</div><table><tr><td style=\"width:30%\">"
          << sentence << "</td><td>cell</td></tr></table>\n";
    }
  };
  // Row flex boxes, each level holding a sentence, a block with percentage paddings (whose
  // height differs with its width) and a table whose first cell is a percentage: the next
  // box beside the padded block, inside it, or rows and columns alternating.
  auto flexNest = [](std::ostream& out, const char* kind, int depth) {
    const char* sentence = "The quick brown fox jumps over the lazy dog near the bank.";
    const std::string k = kind;
    const std::string table =
        std::string("<table><tr><td style=\"width:30%\">") + sentence + "</td><td>cell</td></tr></table>\n";
    for (int i = 0; i < depth; ++i) {
      const char* direction = k == "alternating" && i % 2 == 1 ? "column" : "row";
      out << "<div style=\"display:flex;flex-direction:" << direction << ";border:1px solid\">" << sentence;
      if (k == "inside") out << table << "<div style=\"padding:1%\">" << sentence;
      else out << "<div style=\"padding:1%\">" << sentence << "</div>" << table;
    }
  };
  // A float holding a 5,000-row table with percentage columns.
  auto floatTable = [](std::ostream& out, const char* style) {
    out << "<div style=\"" << style << "\"><table>";
    for (int i = 0; i < 5000; ++i)
      out << "<tr><td style=\"width:20%\">a" << i << "</td><td style=\"width:50%\">b" << i << " of the rows</td><td>c"
          << i << "</td></tr>\n";
    out << "</table></div>";
  };
  // Rules whose ancestor part names a class no element carries, over a div tree.
  auto rulesOnLevels = [](std::ostream& out, int rules, int levels) {
    out << "<style>";
    for (int i = 0; i < rules; ++i) out << ".c" << i << " > div ~ div + div:not(.x) *{margin:1px}\n";
    out << "</style>";
    for (int i = 0; i < levels; ++i) out << "<div>";
    out << "x";
  };
  const TExample examples[] = {
      {"table-100000-rows.html", [&](std::ostream& out) { rows(out, "<table>"); }},
      {"table-fixed-100000-rows.html",
       [&](std::ostream& out) { rows(out, "<table style=\"table-layout:fixed;width:100%\">"); }},
      {"pre-100000-lines.html",
       [](std::ostream& out) {
         out << "<pre>";
         for (int i = 0; i < 100000; ++i) out << "line " << i << " of the text\n";
         out << "</pre>";
       }},
      {"list-50000-nested.html",
       [](std::ostream& out) {
         for (int i = 0; i < 50000; ++i) out << "<ul><li>item " << i;
       }},
      {"floats-3000.html", [&](std::ostream& out) { floats(out, 3000); }},
      {"floats-100000.html", [&](std::ostream& out) { floats(out, 100000); }},
      {"floats-ragged-100000.html", [&](std::ostream& out) { raggedFloats(out, 100000); }},
      {"divs-160000.html",
       [](std::ostream& out) {
         for (int i = 0; i < 160000; ++i) out << "<div>" << i << "</div>\n";
       }},
      {"flex-order-200000.html",
       [](std::ostream& out) {
         out << "<div style=\"display:flex;flex-direction:column\">";
         for (int i = 0; i < 200000; ++i) out << "<div style=\"order:" << (200000 - i) << "\">" << i << "</div>";
         out << "</div>";
       }},
      {"floats-centred-1000.html", [&](std::ostream& out) { centred(out, 1000); }},
      {"floats-centred-5000.html", [&](std::ostream& out) { centred(out, 5000); }},
      {"floats-centred-10000.html", [&](std::ostream& out) { centred(out, 10000); }},
      {"floats-centred-20000.html", [&](std::ostream& out) { centred(out, 20000); }},
      {"floats-collapsing-1000.html", [&](std::ostream& out) { collapsing(out, 1000); }},
      {"floats-collapsing-20000.html", [&](std::ostream& out) { collapsing(out, 20000); }},
      {"flex-column-nested-20.html", [&](std::ostream& out) { columnNest(out, 20); }},
      {"flex-column-nested-40.html", [&](std::ostream& out) { columnNest(out, 40); }},
      {"float-percent-edges-25000.html",
       [](std::ostream& out) {
         out << "<div style=\"float:left\">";
         for (int i = 0; i < 25000; ++i)
           out << "<div style=\"margin:0 " << i % 50 << "%;padding:0 " << i % 7 << "%\">b" << i << "</div>\n";
         out << "</div>";
       }},
      {"flex-column-nested-percent-20.html", [&](std::ostream& out) { percentNest(out, 20); }},
      {"flex-column-nested-percent-40.html", [&](std::ostream& out) { percentNest(out, 40); }},
      {"flex-column-nested-percent-height-40.html", [&](std::ostream& out) { fullPercentNest(out, 40); }},
      {"rules-1-on-500-levels.html", [&](std::ostream& out) { rulesOnLevels(out, 1, 500); }},
      {"rules-10000-on-1-level.html", [&](std::ostream& out) { rulesOnLevels(out, 10000, 1); }},
      {"rules-10000-on-500-levels.html", [&](std::ostream& out) { rulesOnLevels(out, 10000, 500); }},
      {"inline-blocks-nested-20.html", [&](std::ostream& out) { contentNest(out, "inline-block", 20); }},
      {"inline-blocks-nested-40.html", [&](std::ostream& out) { contentNest(out, "inline-block", 40); }},
      {"floats-nested-20.html", [&](std::ostream& out) { contentNest(out, "float", 20); }},
      {"floats-nested-40.html", [&](std::ostream& out) { contentNest(out, "float", 40); }},
      {"absolute-nested-20.html", [&](std::ostream& out) { contentNest(out, "absolute", 20); }},
      {"absolute-nested-40.html", [&](std::ostream& out) { contentNest(out, "absolute", 40); }},
      {"flex-column-centred-nested-20.html", [&](std::ostream& out) { contentNest(out, "column", 20); }},
      {"flex-column-centred-nested-40.html", [&](std::ostream& out) { contentNest(out, "column", 40); }},
      {"padded-floats-nested-20.html", [&](std::ostream& out) { paddedNest(out, "float", 20); }},
      {"padded-floats-nested-40.html", [&](std::ostream& out) { paddedNest(out, "float", 40); }},
      {"padded-inline-blocks-nested-20.html", [&](std::ostream& out) { paddedNest(out, "inline-block", 20); }},
      {"padded-inline-blocks-nested-40.html", [&](std::ostream& out) { paddedNest(out, "inline-block", 40); }},
      {"padded-cells-nested-20.html", [&](std::ostream& out) { paddedNest(out, "cell", 20); }},
      {"padded-cells-nested-40.html", [&](std::ostream& out) { paddedNest(out, "cell", 40); }},
      {"padded-floats-inline-blocks-nested-20.html", [&](std::ostream& out) { paddedNest(out, "alternating", 20); }},
      {"padded-floats-inline-blocks-nested-40.html", [&](std::ostream& out) { paddedNest(out, "alternating", 40); }},
      {"absolute-grandparent-nested-20.html", [&](std::ostream& out) { paddedNest(out, "absolute-grandparent", 20); }},
      {"absolute-grandparent-nested-40.html", [&](std::ostream& out) { paddedNest(out, "absolute-grandparent", 40); }},
      {"fixed-nested-20.html", [&](std::ostream& out) { paddedNest(out, "fixed", 20); }},
      {"fixed-nested-40.html", [&](std::ostream& out) { paddedNest(out, "fixed", 40); }},
      {"absolute-column-nested-20.html", [&](std::ostream& out) { paddedNest(out, "absolute-column", 20); }},
      {"absolute-column-nested-40.html", [&](std::ostream& out) { paddedNest(out, "absolute-column", 40); }},
      {"percent-tables-nested-20.html", [&](std::ostream& out) { paddedNest(out, "percent-tables", 20); }},
      {"percent-tables-nested-40.html", [&](std::ostream& out) { paddedNest(out, "percent-tables", 40); }},
      {"flex-rows-beside-padded-nested-20.html", [&](std::ostream& out) { flexNest(out, "beside", 20); }},
      {"flex-rows-beside-padded-nested-40.html", [&](std::ostream& out) { flexNest(out, "beside", 40); }},
      {"flex-rows-inside-padded-nested-20.html", [&](std::ostream& out) { flexNest(out, "inside", 20); }},
      {"flex-rows-inside-padded-nested-40.html", [&](std::ostream& out) { flexNest(out, "inside", 40); }},
      {"flex-rows-columns-nested-20.html", [&](std::ostream& out) { flexNest(out, "alternating", 20); }},
      {"flex-rows-columns-nested-40.html", [&](std::ostream& out) { flexNest(out, "alternating", 40); }},
      {"padded-float-table-percent-5000-rows.html", [&](std::ostream& out) { floatTable(out, "float:left;padding:1%"); }},
      {"float-table-percent-5000-rows.html", [&](std::ostream& out) { floatTable(out, "float:left"); }},
      {"spans-bordered-200000.html",
       [](std::ostream& out) {
         out << "<style>span{border:1px solid gray;padding:1px}</style><p>";
         for (int i = 0; i < 200000; ++i) out << "<span>" << i << "</span> ";
         out << "</p>";
       }},
  };
  std::vector<std::string> paths;
  for (const TExample& e : examples) {
    const std::string path = dir + "/" + e.Name;
    std::ofstream out(path, std::ios::binary);
    out << "<!doctype html><html><body>";
    e.Body(out);
    out << "</body></html>\n";
    if (!out) {
      std::fprintf(stderr, "bench_tavralayout: cannot write %s\n", path.c_str());
      return {};
    }
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

constexpr const char* kUsage = "Usage: bench_tavralayout [--examples DIR [--write-only]] FILE...\n";

int main(int argc, char** argv) {
  std::vector<std::string> files;
  bool writeOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--write-only") == 0) {
      writeOnly = true;
    } else if (std::strcmp(argv[i], "--examples") == 0 && i + 1 < argc) {
      const std::vector<std::string> made = WriteExamples(argv[++i]);
      if (made.empty()) return 1;
      files.insert(files.end(), made.begin(), made.end());
    } else {
      files.push_back(argv[i]);
    }
  }
  if (writeOnly) return 0;
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  for (const std::string& file : files) {
    const char* name = file.c_str();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "bench_tavralayout: cannot read %s\n", name);
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    std::printf("%s (%zu bytes)\n", name, html.size());
    testing::TFixedMetricHost host(800, 600);
    std::unique_ptr<TTavraDocument> document;
    {
      TStopwatch watch("  parse, build, style", 24);
      document = TTavraDocument::CreateFromHtml(html, &host, "", "");
    }
    {
      TStopwatch watch("  layout at 800", 24);
      document->Layout(800);
    }
    {
      TStopwatch watch("  layout again at 600", 24);
      document->Layout(600);
    }
    std::printf("  %zu elements, %zu boxes, %ld KiB resident\n", document->Elements.size(),
                CountBoxes(document->GetRootRenderItem()), ResidentKiB());
    {
      TStopwatch watch("  free", 24);
      document.reset();
    }
  }
  return 0;
}
