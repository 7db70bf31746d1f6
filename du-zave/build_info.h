// Texts fixed when the program is built.
#pragma once

namespace du_zave {

// The release number (the first line of debian/changelog), e.g. "1.8.283".
extern const char kRelease[];
// "# Built <date> <toolchain> <revision>".
extern const char kBuildStamp[];

}  // namespace du_zave
