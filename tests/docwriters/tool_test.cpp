#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

using namespace testutil;

namespace {

std::string tool(const std::string& format, const std::string& out, const std::vector<std::string>& images)
{
    std::string cmd = quote(DOCWRITER_TOOL) + " " + format + " " + quote(out);
    for (const auto& i : images)
        cmd += " " + quote(i);
    return cmd;
}

} // namespace

// Bad input: a clear message, a failure status, no output file, and an
// existing file at the output path left as it was.
TEST(DocwriterTool, BadImagesLeaveNoOutput)
{
    TempDir dir;
    writeImage(dir / "good.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "good.bmp", {FIF_BMP, 40, 30, 24, 300});
    writeImage(dir / "png.jpg", {FIF_PNG, 40, 30, 24, 300});
    const auto jpg = readFile(dir / "good.jpg");
    const auto bmp = readFile(dir / "good.bmp");
    writeFile(dir / "empty.jpg", {});
    writeFile(dir / "cut.jpg", std::vector<unsigned char>(jpg.begin(), jpg.end() - 40));
    writeFile(dir / "cut.bmp", std::vector<unsigned char>(bmp.begin(), bmp.begin() + bmp.size() / 2));
    const auto sources = dir.entries();

    const char* const bad[] = {"missing.jpg", "empty.jpg", "cut.jpg", "png.jpg", "cut.bmp"};
    for (const char* format : {"pdf", "ofd"})
        for (const char* image : bad)
            for (bool existing : {false, true}) {
                SCOPED_TRACE(std::string(format) + " " + image + (existing ? " over an existing file" : ""));
                const std::string out = dir / (std::string("out.") + format);
                if (existing)
                    writeText(out, "previous");
                std::string output;
                EXPECT_EQ(run(tool(format, out, {dir / "good.jpg", dir / image}), &output), 1);
                EXPECT_NE(output.find(image), std::string::npos) << output;
                if (existing) {
                    EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
                    std::remove(out.c_str());
                }
                EXPECT_EQ(dir.entries(), sources);
            }
}

TEST(DocwriterTool, PageSizesFollowTheResolution)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 600, 300, 24, 300});   // 2 x 1 inches
    writeImage(dir / "b.bmp", {FIF_BMP, 150, 300, 8, 150});     // 1 x 2 inches
    std::string text;
    ASSERT_EQ(run(tool("pdf", dir / "out.pdf", {dir / "a.jpg", dir / "b.bmp"}), &text), 0) << text;
    ASSERT_EQ(run("pdfinfo -l 2 " + quote(dir / "out.pdf"), &text), 0);
    EXPECT_NE(text.find("Page    1 size:  144 x 72 pts"), std::string::npos) << text;
    EXPECT_NE(text.find("Page    2 size:  72 x 144 pts"), std::string::npos) << text;

    ASSERT_EQ(run(tool("ofd", dir / "out.ofd", {dir / "a.jpg", dir / "b.bmp"}), &text), 0) << text;
    for (const auto& [page, box] : {std::pair {"0", "0 0 50.8 25.4"}, std::pair {"1", "0 0 25.4 50.8"}}) {
        ASSERT_EQ(run("unzip -p " + quote(dir / "out.ofd") + " Doc_0/Pages/Page_" + page + "/Content.xml", &text), 0);
        EXPECT_NE(text.find(std::string("<ofd:PhysicalBox>") + box + "</ofd:PhysicalBox>"), std::string::npos) << text;
    }
}
