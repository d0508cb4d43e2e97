/*
 * Describes four sound files as plain data, which tests hand to the PE builder as resources and
 * options. StandardFixtures crosses two flags and labels each result. The version is kept beside
 * the resource made from it, so a test can change it and build that resource again. The order of
 * both the fixtures and their resources matters, since tests pick them by position.
 */
#pragma once
// The PE files the resource reader's tests share: every combination of
// PE32/PE32+ and resource data in one or in two sections, with a version
// block, a description resource in several languages, a numbered resource
// and an icon group.

#include <ostream>
#include <string>
#include <vector>

#include "TestSupport/Pe/PeBuilder.h"

namespace ResourceFixtures {

inline const char kDescriptionName[] = "DAVEDADOVADADIZE";

struct Fixture {
  std::string label;
  TestSupport::Pe::Options options;
  std::vector<TestSupport::Pe::Resource> resources;
  TestSupport::Pe::VersionInfo version;
};

// Lets GoogleTest print the label in place of the raw bytes of the structure.
inline void PrintTo(const Fixture& f, std::ostream* os) { *os << f.label; }

inline std::string DescriptionText(const char* language) {
  return std::string("<root><component><product>Y2</product><name>Win</name><version>") + language +
         "</version></component></root>";
}

inline std::vector<Fixture> StandardFixtures() {
  using namespace TestSupport::Pe;
  std::vector<Fixture> out;
  for (bool plus : {false, true}) {
    for (bool split : {false, true}) {
      Fixture f;
      f.label = std::string(plus ? "Pe32Plus" : "Pe32") + (split ? "TwoSections" : "OneSection");
      f.options.pe32Plus = plus;
      f.options.dataInSecondSection = split;
      f.version.file[0] = 1;
      f.version.file[1] = 2;
      f.version.file[2] = plus ? 30 : 3;
      f.version.file[3] = split ? 4004 : 404;
      f.version.product[0] = 7;
      f.version.product[1] = 0;
      f.version.product[2] = 65535;
      f.version.product[3] = 12345;
      f.version.strings = {{"CompanyName", "Corvane Entertainment"}, {"FileVersion", "1.2.3.4"}};
      f.resources.push_back(VersionResource(f.version));
      const Key description = Key::Name(kDescriptionName);
      f.resources.push_back(Resource{description, description, 0x0407, DescriptionText("deDE"), 0});
      // The neutral text stands second of the three languages, at index 2 of the resources.
      f.resources.push_back(Resource{description, description, 0, DescriptionText("neutral"), 0});
      f.resources.push_back(Resource{description, description, 0x0409, DescriptionText("enUS"), 0});
      // The length is given because the data contains a zero byte, at which the string would
      // otherwise end.
      f.resources.push_back(Resource{Key::Id(10), Key::Id(7), 0x0409, std::string("\x01\x02\x03\x00\x04", 5), 1252});
      f.resources.push_back(Resource{Key::Id(10), Key::Name("Notes"), 0x0409, "plain text", 0});
      AddIconGroup(f.resources, Key::Id(101), {Icon{1, 16, 16, 0xFF112233, {}}, Icon{2, 32, 32, 0x80445566, {}}});
      AddIconGroup(f.resources, Key::Name("SECOND"), {Icon{3, 48, 48, 0xFF778899, {}}});
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace ResourceFixtures
