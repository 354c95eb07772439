// The XML store's cost per image block: the metadata document of every block
// is filled from a template, serialised, parsed again on the host's side and
// read back.
#include <benchmark/benchmark.h>

#include <string>

#include "common/MSXML6Store.h"

namespace {

// About 2 KB, shaped like the metadata document of one block.
std::wstring MetadataTemplate() {
  // The fixed part gives every element that the reads and writes below address a starting value,
  // and leaves Status open so that the sensors can be appended after it.
  std::wstring xml = L"<?xml version=\"1.0\"?><Result><ErrorCode>0</ErrorCode><Description></Description>"
                     L"<Format><Compression>None</Compression><Pixels>RGB</Pixels><Interleave>Pixel</Interleave>"
                     L"<LineOrder>TopDown</LineOrder><PixelOrder>LeftRight</PixelOrder>"
                     L"<PixelGender>BlackIsZero</PixelGender><BitOrder>MSBFirst</BitOrder>"
                     L"<BitsPerPixel>24</BitsPerPixel><Alignment>1</Alignment><BytesPerLine>0</BytesPerLine></Format>"
                     L"<Address><Side>Front</Side><Page>0</Page><Image>0</Image><LinesPerSide>0</LinesPerSide>"
                     L"<SideOrder>0</SideOrder><LineOffset>0</LineOffset><NumberOfLines>0</NumberOfLines></Address>"
                     L"<ImageDimensions><Left>0</Left><Top>0</Top><Width>0</Width><Length>0</Length></ImageDimensions>"
                     L"<Resolutions><X>300</X><Y>300</Y></Resolutions><Status>";
  // Twenty Sensor elements, S0 to S19, each with Value and Valid, pad the document and give the
  // attribute-predicate paths something to match.
  for (int i = 0; i < 20; ++i) {
    xml += L"<Sensor Name=\"S" + std::to_wstring(i) + L"\"><Value>0</Value><Valid>No</Valid></Sensor>";
  }
  xml += L"</Status></Result>";
  return xml;
}

// Each iteration builds a fresh writer from the template, makes 40 writes, serialises the result,
// loads a fresh reader from that text and makes 25 reads, so parsing happens twice per iteration.
void BM_MetadataRoundTrip(benchmark::State& state) {
  const std::wstring templ = MetadataTemplate();
  const wchar_t* writes[] = {L"/Result/Format/BytesPerLine", L"/Result/Address/Page", L"/Result/Address/Image",
                             L"/Result/Address/LinesPerSide", L"/Result/Address/LineOffset",
                             L"/Result/Address/NumberOfLines", L"/Result/ImageDimensions/Width",
                             L"/Result/ImageDimensions/Length", L"/Result/Resolutions/X", L"/Result/Resolutions/Y"};
  const wchar_t* reads[] = {L"/Result/Format/Compression", L"/Result/Format/Pixels", L"/Result/Format/Interleave",
                            L"/Result/Format/LineOrder", L"/Result/Format/PixelOrder",
                            L"/Result/Format/PixelGender", L"/Result/Format/BitOrder", L"/Result/Address/Side",
                            L"/Result/Address/LinesPerSide", L"/Result/Address/SideOrder",
                            L"/Result/Format/Alignment", L"/Result/Format/BytesPerLine", L"/Result/Address/Page",
                            L"/Result/Address/Image", L"/Result/ImageDimensions/Left",
                            L"/Result/ImageDimensions/Top", L"/Result/ImageDimensions/Width",
                            L"/Result/ImageDimensions/Length", L"/Result/Resolutions/X", L"/Result/Resolutions/Y",
                            L"/Result/Format/BitsPerPixel", L"/Result/Address/LineOffset",
                            L"/Result/Address/NumberOfLines", L"/Result/Status/Sensor[@Name='S7']/Value",
                            L"/Result/ErrorCode"};
  for (auto _ : state) {
    MSXML6StoreSTL writer;
    writer.LoadXml(templ.c_str());
    // The sensor paths written below are relative (Status/...) while the others are absolute; this
    // selection is the node they start from.
    writer.SelectNodes(L"/Result");
    // For i from 0 to 29, ten paths are written three times each and the last write wins:
    // BytesPerLine takes 7, then 10007, then 20007. For i from 30 to 39, Valid is set to Yes for
    // S0 to S9.
    for (int i = 0; i < 40; ++i) {
      if (i < 30) {
        writer.SetElementInt(writes[i % 10], i * 1000 + 7);
      } else {
        // The temporary wstring lives until the end of the full expression, so its c_str pointer
        // stays valid for the call.
        writer.SetElementText((L"Status/Sensor[@Name='S" + std::to_wstring(i - 30) + L"']/Valid").c_str(), L"Yes");
      }
    }
    std::wstring xml;
    writer.GetXml(xml);
    MSXML6StoreSTL reader;
    reader.LoadXml(xml.c_str());
    // Every read path is absolute.
    reader.MoveToRoot();
    LONG sum = 0;
    std::wstring text;
    for (const wchar_t* path : reads) {
      // Each path is read both as a number, with -1 passed as the default, and as text, so both
      // conversions are timed.
      sum += reader.GetElementInt(path, -1);
      reader.GetElementText(path, text);
    }
    // Consuming sum keeps the reads from being optimised away.
    benchmark::DoNotOptimize(sum);
  }
  // The label gives the template's length in wide characters.
  state.SetLabel(std::to_string(templ.size()) + " chars");
}
BENCHMARK(BM_MetadataRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
