// The parts of today's pages: a table of references (each <link rel>, srcset
// with x and w descriptors and sizes, <picture><source>, posters, image
// buttons), a table of stylesheets' url()s, and the URLs they are loaded at.
// Each failing row is printed.
#include "prefetch/page_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velonix {
namespace {

ScreenMetrics Screen(double dpr = 1.0, double width = 1280) {
  ScreenMetrics screen;
  screen.device_pixel_ratio = dpr;
  screen.viewport_width = width;
  return screen;
}

// "S:" a stylesheet to read, "L:" another link, "E:" an embedded file.
std::vector<std::string> Shown(const std::vector<PagePart>& parts) {
  std::vector<std::string> out;
  for (const PagePart& part : parts) {
    const char* kind = part.kind == PagePart::Kind::kStylesheet ? "S:"
                       : part.kind == PagePart::Kind::kLinked   ? "L:"
                                                                : "E:";
    out.push_back(kind + part.reference);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ", ") + v;
  return "[" + out + "]";
}

struct PageRow {
  const char* html;
  std::vector<std::string> parts;
  double dpr = 1.0;
};

TEST(PageParts, TheReferencesOfTodaysPages) {
  const PageRow rows[] = {
      // <link>: rel is a list of tokens in any case.
      {"<link rel=stylesheet href=a.css>", {"S:a.css"}},
      {"<LINK REL=\"StyleSheet\" HREF=\"b.css\">", {"S:b.css"}},
      {"<link href='c.css' rel='stylesheet' />", {"S:c.css"}},
      {"<link rel=\"  preload\tstylesheet \" href=d.css>", {"S:d.css"}},
      {"<link rel=\"alternate stylesheet\" href=alt.css>", {}},
      {"<link rel=stylesheet media=print href=p.css>", {"L:p.css"}},
      {"<link rel=stylesheet media=\"screen and (min-width: 100px)\" href=m.css>", {"S:m.css"}},
      {"<link rel=stylesheet href=\"s.css?v=1&amp;x=2#top\">", {"S:s.css?v=1&x=2"}},
      {"<link rel=stylesheet>", {}},
      {"<link rel=preload as=font href=f.woff2 crossorigin>", {"L:f.woff2"}},
      {"<link rel=preload as=style href=s.css>", {"S:s.css"}},
      {"<link rel=preload as=script href=app.js>", {"L:app.js"}},
      {"<link rel=preload href=no-as.js><link rel=preload as=nonsense href=bad.js>", {}},
      {"<link rel=preload as=image media=print href=print.png>", {}},
      {"<link rel=preload as=image imagesrcset=\"i1.png 1x, i2.png 2x\" href=i0.png>", {"L:i1.png"}},
      {"<link rel=preload as=image imagesrcset=\"i1.png 1x, i2.png 2x\" href=i0.png>", {"L:i2.png"}, 2},
      {"<link rel=preload as=image imagesrcset=\"w1.png 640w, w2.png 1280w\" imagesizes=50vw>", {"L:w1.png"}},
      {"<link rel=modulepreload href=m.mjs>", {"L:m.mjs"}},
      {"<link rel=icon href=/favicon.ico>", {"L:/favicon.ico"}},
      {"<link rel=\"shortcut icon\" href=/fav.png>", {"L:/fav.png"}},
      {"<link rel=apple-touch-icon href=t.png><link rel=canonical href=c.htm><link rel=next href=n.htm>", {}},
      {"<link rel=icon href=\"data:image/png;base64,AA\">", {}},
      {"<link href=first.css href=second.css rel=stylesheet rel=icon>", {"S:first.css"}},
      // <img>: the srcset candidate for the screen, or src.
      {"<img src=a.png>", {"E:a.png"}},
      {"<img src='q.png' alt=x>", {"E:q.png"}},
      {"<img alt=\"a > b\" src=\"gt.png\">", {"E:gt.png"}},
      {"<img src=&#x61;.png><img src=&#98;.png><img src=\"c&amp;d.png\">",
       {"E:a.png", "E:b.png", "E:c&d.png"}},
      {"<img srcset=\"s1.png 1x, s2.png 2x\" src=s0.png>", {"E:s1.png"}},
      {"<img srcset=\"s1.png 1x, s2.png 2x\" src=s0.png>", {"E:s2.png"}, 2},
      {"<img srcset=\"s2.png 2x\" src=s0.png>", {"E:s0.png"}},
      {"<img srcset=\"  spaced.png   2x  \">", {"E:spaced.png"}},
      {"<img srcset=\"w400.png 400w, w800.png 800w\" sizes=400px>", {"E:w400.png"}},
      {"<img srcset=\"w400.png 400w, w800.png 800w\" sizes=400px>", {"E:w800.png"}, 2},
      {"<img srcset=\"w400.png 400w, w800.png 800w\" sizes=\"(min-width: 2000px) 400px, 700px\">",
       {"E:w800.png"}},
      {"<img srcset=\"w400.png 400w, w800.png 800w, w1600.png 1600w\">", {"E:w1600.png"}},
      {"<img srcset=\"w400.png 400w, w800.png 800w\" sizes=\"(max-width: 2000px) 300px\" src=x.png>",
       {"E:w400.png"}},
      {"<img data-src=lazy.png data-srcset=\"lazy2.png 2x\">", {}},
      {"<img src=\"javascript:alert(1)\"><img src=\"#frag\"><img src=\" \"><img src=\"\">", {}},
      {"<img src=\"  padded.png\n\">", {"E:padded.png"}},
      {"<img src=\"line\nbreak.png\">", {"E:linebreak.png"}},
      // Asked for as the browser asks for it.
      {"<img src=\"my pic.png?a b\"><img src=\"caf\xc3\xa9.png\"><img src=\"a\\b.png?c\\d\">",
       {"E:my%20pic.png?a%20b", "E:caf%C3%A9.png", "E:a/b.png?c\\d"}},
      {"<img src=\"x #frag\"><img src=\"{`}.png?{`}\">", {"E:x%20", "E:%7B%60%7D.png?{`}"}},
      // <picture>: the first <source> that fits, else its <img>.
      {"<picture><source srcset=p.avif type=image/avif><source srcset=p.webp type=image/webp>"
       "<img src=p.jpg></picture>",
       {"E:p.avif"}},
      {"<picture><source srcset=p.jxl type=image/jxl><img src=p.jpg></picture>", {"E:p.jpg"}},
      {"<picture><source srcset=\"\"><source src=nosrcset.png><img src=p.jpg></picture>", {"E:p.jpg"}},
      {"<picture><source media=\"(max-width: 600px)\" srcset=small.png>"
       "<source srcset=\"big.png 1x, big2.png 2x\"><img src=fallback.png></picture>",
       {"E:big.png"}},
      {"<picture><source media=\"(max-width: 600px)\" srcset=small.png>"
       "<source srcset=\"big.png 1x, big2.png 2x\"><img src=fallback.png></picture>",
       {"E:big2.png"},
       2},
      {"<picture><source srcset=\"pw1.png 640w, pw2.png 1280w\" sizes=50vw><img src=p.jpg></picture>",
       {"E:pw1.png"}},
      {"<picture><img src=only.png></picture><source srcset=after.png><img src=next.png>",
       {"E:only.png", "E:next.png"}},
      {"<source srcset=outside.png><img src=plain.png>", {"E:plain.png"}},
      {"<video><source src=v.mp4></video>", {}},
      // Posters and image buttons.
      {"<video poster=\"v.jpg\" src=\"v.mp4\"></video>", {"E:v.jpg"}},
      {"<input type=image src=btn.gif><INPUT TYPE=\" IMAGE \" SRC=\"b2.gif\"><input type=text src=no.gif>",
       {"E:btn.gif", "E:b2.gif"}},
      // Text that is no markup for the browser.
      {"<!-- <img src=c.png> --><script>var s = '<img src=j.png>';</script><style>x{}</style>"
       "<noscript><img src=n.png></noscript><template><img src=t.png></template>"
       "<textarea><img src=ta.png></textarea><title><img src=ti.png></title><img src=y.png>",
       {"E:y.png"}},
      {"<SCRIPT>document.write('<img src=w.png>')</SCRIPT ><img src=after.png>", {"E:after.png"}},
      {"<script>never closed <img src=z.png>", {}},
      {"<!doctype html><?xml x?>a < b <img src=lt.png> c<>d</ img>", {"E:lt.png"}},
      {"<img src=\"a.png", {}},
      {"<img src=", {}},
      // Document order across kinds.
      {"<img src=1.png><link rel=stylesheet href=2.css><video poster=3.jpg><link rel=icon href=4.ico>",
       {"E:1.png", "S:2.css", "E:3.jpg", "L:4.ico"}},
  };
  for (const PageRow& row : rows) {
    EXPECT_EQ(Joined(Shown(PageParts(row.html, Screen(row.dpr)))), Joined(row.parts))
        << "page: " << row.html << "\nat " << row.dpr << "x";
  }
}

struct SheetRow {
  const char* css;
  std::vector<std::string> parts;
  double dpr = 1.0;
};

TEST(PageParts, TheFilesAStylesheetNames) {
  const SheetRow rows[] = {
      {"body { background: url(bg.png) }", {"bg.png"}},
      {"a { background-image: url(\"q.png\") } b { background: URL( 'sq.png' ) }", {"q.png", "sq.png"}},
      {"x { background: url( spaced.png ) }", {"spaced.png"}},
      {"x { background: url(esc\\)aped.png) } y { background: url(\"\\71 .png\") }",
       {"esc)aped.png", "q.png"}},
      {"x { background: url(data:image/png;base64,AAAA) } y { background: url('DATA:x') }", {}},
      {"x { filter: url(#f) } y { mask: url(\"m.svg#mask\") }", {"m.svg"}},
      {"x { background: url(bad url.png) } y { background: url(b\"ad.png) } z { background: url(ok.png) }",
       {"ok.png"}},
      {"x { content: \"url(str.png)\" } y { content: 'a\\'url(s2.png)' }", {}},
      {"/* url(comment.png) */ x{background:url(real.png)} /* unclosed url(c2.png)", {"real.png"}},
      {"x { background: url(http://cdn.example/c.png), url(//cdn.example/d.png) }",
       {"http://cdn.example/c.png", "//cdn.example/d.png"}},
      {"x{background:url(a.png)}y{background:url(a.png)}", {"a.png", "a.png"}},
      {"x { background: myurl(no.png) } y { background: -webkit-url(no2.png) }", {}},
      {"x { background: url(", {""}},
      // @import: the sheet it names is loaded, not read.
      {"@import \"imp.css\"; @import url(imp2.css) screen; @import url('imp3.css');",
       {"imp.css", "imp2.css", "imp3.css"}},
      {"@IMPORT 'imp4.css' print;", {"imp4.css"}},
      // @font-face: the last src, its first source of a format browsers read.
      {"@font-face { font-family: F; src: url(f.eot); src: local(F), url(f.woff2) format(\"woff2\"), "
       "url(f.woff) format(\"woff\"); }",
       {"f.woff2"}},
      {"@font-face { src: url(f.svg#x) format(\"svg\"), url(f.eot?#iefix) format('embedded-opentype'), "
       "url(f.ttf) format(truetype) }",
       {"f.ttf"}},
      {"@font-face { src: url(only.woff) } @font-face{src:url(two.woff2)format(\"woff2\")}",
       {"only.woff", "two.woff2"}},
      {"@font-face { src: url(a.woff2) format('woff2'); src: url(b.xyz) format('xyz') } "
       "x{background:url(c.png)}",
       {"a.woff2", "c.png"}},
      {"@font-face { src: local(Arial) }", {}},
      // image-set(): one pick for the screen.
      {"x { background-image: image-set(\"a1.png\" 1x, \"a2.png\" 2x) }", {"a1.png"}},
      {"x { background-image: image-set(\"a1.png\" 1x, \"a2.png\" 2x) }", {"a2.png"}, 2},
      {"x { background-image: -webkit-image-set(url(b1.png) 1x, url(b2.png) 192dpi) }", {"b2.png"}, 2},
      {"x { background-image: image-set(\"c.jxl\" type(\"image/jxl\"), \"c.png\" type(\"image/png\")) }",
       {"c.png"}},
      {"x { background-image: image-set(linear-gradient(red, blue) 1x, url(g.png) 2x) }", {"g.png"}},
  };
  for (const SheetRow& row : rows) {
    std::vector<std::string> expected;
    for (const std::string& p : row.parts) {
      if (!p.empty()) expected.push_back(p);
    }
    EXPECT_EQ(Joined(StylesheetParts(row.css, Screen(row.dpr))), Joined(expected))
        << "stylesheet: " << row.css << "\nat " << row.dpr << "x";
  }
}

TEST(PageParts, ThePartsAreLoadedFromTheirFilesAddress) {
  struct Row {
    const char* base;
    const char* reference;
    const char* url;
  };
  const Row rows[] = {
      {"http://srv/d/page.htm", "a.css", "http://srv/d/a.css"},
      {"http://srv/d/page.htm", "../a.css", "http://srv/a.css"},
      {"http://srv/d/page.htm", "/a.css", "http://srv/a.css"},
      {"http://srv/d/page.htm", "a.css?v=3", "http://srv/d/a.css?v=3"},
      {"http://srv/d/page.htm", "?v=3", "http://srv/d/page.htm?v=3"},
      {"http://srv/d/page.htm", "//cdn.example/a.css", "http://cdn.example/a.css"},
      {"http://srv/d/page.htm", "HTTPS://CDN.Example/A.css", "https://cdn.example/A.css"},
      {"http://srv/d/page.htm", "http://Other:8080/x.png?Q=1", "http://other:8080/x.png?Q=1"},
      {"http://srv/d/page.htm", "http:relative.png", ""},
      {"http://srv/d/page.htm", "", ""},
      {"https://srv/d/p.htm", "x.png", "https://srv/d/x.png"},
      {"https://srv/d/p.htm", "/x.png", "https://srv/x.png"},
      {"https://srv/d/p.htm", "//cdn/x.png", "https://cdn/x.png"},
      {"https://srv/d/p.htm", "https://cdn/x.png", "https://cdn/x.png"},
      // Mixed content: the browser would not load it.
      {"https://srv/d/p.htm", "http://cdn/x.png", ""},
      // A stylesheet's files are joined to the stylesheet's address.
      {"http://srv/css/site.css?v=3", "../img/bg.png", "http://srv/img/bg.png"},
      {"http://srv/css/site.css?v=a/b", "f.woff2", "http://srv/css/f.woff2"},
      {"https://cdn.example/lib/x.css", "fonts/f.woff2", "https://cdn.example/lib/fonts/f.woff2"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PartUrl(row.base, row.reference), row.url) << row.base << " + \"" << row.reference << "\"";
  }
}

}  // namespace
}  // namespace velonix
