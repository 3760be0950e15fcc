#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

namespace Velkaron::Dicom::MovieTreeTags {

// The movie tree of private group 7FE1 (block 10).
inline const DcmTagKey kMovieGroups(0x7FE1, 0x1001);
inline const DcmTagKey kMovieGroupParameters(0x7FE1, 0x1008);
inline const DcmTagKey kMovies(0x7FE1, 0x1010);
inline const DcmTagKey kMovieParameters(0x7FE1, 0x1018);
inline const DcmTagKey kSimplexMovies(0x7FE1, 0x1020);
inline const DcmTagKey kSimplexMovieParameters(0x7FE1, 0x1026);
inline const DcmTagKey kDictionary(0x7FE1, 0x1070);
inline const DcmTagKey kDictionaryId(0x7FE1, 0x1071);
inline const DcmTagKey kDictionaryName(0x7FE1, 0x1072);
// Value elements of parameter items, by type.
inline const DcmTagKey kBoolValue(0x7FE1, 0x1049);             // UL
inline const DcmTagKey kDoubleValue(0x7FE1, 0x1052);           // FD
inline const DcmTagKey kUnsignedValue(0x7FE1, 0x1053);         // UL
inline const DcmTagKey kSignedValue(0x7FE1, 0x1054);           // SL
inline const DcmTagKey kTextValue(0x7FE1, 0x1057);             // LT
inline const DcmTagKey kAngleVectorValue(0x7FE1, 0x1077);      // FD, several
inline const DcmTagKey kIntVectorValue(0x7FE1, 0x1086);        // SL, several
inline const DcmTagKey kPositionVectorValue(0x7FE1, 0x1087);   // FD, several
// Raw frame data of a simplex movie.
inline const DcmTagKey kBytes(0x7FE1, 0x1060);  // OB
inline const DcmTagKey kWords(0x7FE1, 0x1061);  // OW

}  // namespace Velkaron::Dicom::MovieTreeTags
