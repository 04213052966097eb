// A host translation unit that includes only <string> and the public header must compile.
#include <string>

#include "snssms/IAWSsns.h"

int headerOnlyUnsupportedCode() {
  return snssms::kUnsupported;
}
