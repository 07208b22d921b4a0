// CRS texts that name a file by a bare name or by its path, each spelling
// PROJ reads a grid or an init file for, and their twins that name none.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qorv::test {

struct CrsNamingFiles {
  std::string what;
  std::string text;
  std::vector<std::string> names;  // the names it would be looked for by in the working folder
};

inline const std::string kWgs84Wkt1 =
    R"(GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],)"
    R"(UNIT["degree",0.0174532925199433]])";

// `crs` as a WKT text: a PROJ string as the PROJ4 extension of WGS 84's
// WKT1, which GDAL reads in place of the WKT.
inline std::string as_wkt(const std::string& crs) {
  if (!crs.starts_with('+')) return crs;
  return kWgs84Wkt1.substr(0, kWgs84Wkt1.size() - 1) + R"(,EXTENSION["PROJ4",")" + crs + R"("]])";
}

// A raster's sidecar (<raster>.aux.xml) whose reference system is `crs`.
inline void write_crs_sidecar(const std::filesystem::path& raster, const std::string& crs) {
  std::string text;
  for (const char c : crs) {
    if (c == '&') {
      text += "&amp;";
    } else if (c == '<') {
      text += "&lt;";
    } else {
      text += c;
    }
  }
  std::ofstream(raster.string() + ".aux.xml") << "<PAMDataset><SRS>" << text << "</SRS></PAMDataset>\n";
}

inline std::vector<CrsNamingFiles> crs_texts_naming_files() {
  const std::string merc =
      R"(PROJCS["merc",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)"
      R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Mercator_1SP"],)"
      R"(PARAMETER["central_meridian",0],PARAMETER["scale_factor",1],PARAMETER["false_easting",0],)"
      R"(PARAMETER["false_northing",0],UNIT["metre",1],)";
  const std::string wgs84_json =
      R"({"type":"GeographicCRS","name":"WGS 84","datum":{"type":"GeodeticReferenceFrame","name":)"
      R"("World Geodetic System 1984","ellipsoid":{"name":"WGS 84","semi_major_axis":6378137,)"
      R"("inverse_flattening":298.257223563}},"coordinate_system":{"subtype":"ellipsoidal","axis":[{"name":)"
      R"("Longitude","abbreviation":"lon","direction":"east","unit":"degree"},{"name":"Latitude",)"
      R"("abbreviation":"lat","direction":"north","unit":"degree"}]}})";
  return {
      {"a grid", "+proj=longlat +datum=WGS84 +nadgrids=shift.gsb", {"shift.gsb"}},
      {"an optional grid", "+proj=longlat +datum=WGS84 +nadgrids=@shift.gsb", {"shift.gsb", "@shift.gsb"}},
      {"a list of grids", "+proj=longlat +datum=WGS84 +nadgrids=@null,shift.gsb", {"shift.gsb"}},
      {"a geoid grid", "+proj=longlat +ellps=WGS84 +geoidgrids=geoid.gtx", {"geoid.gtx"}},
      {"an init file", "+init=defs:4326", {"defs"}},
      {"PROJ's own init file", "+init=world:CH1903", {"world"}},
      {"a pipeline's grids", "+proj=pipeline +step +proj=hgridshift +grids=shift.gsb", {"shift.gsb"}},
      {"a vertical shift", "+proj=vgridshift +grids=geoid.gtx", {"geoid.gtx"}},
      {"a triangulation", "+proj=tinshift +file=shift.json", {"shift.json"}},
      {"a WKT grid extension",
       R"(GEOGCS["x",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563],EXTENSION["PROJ4_GRIDS","shift.gsb"]],)"
       R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])",
       {"shift.gsb"}},
      {"a WKT PROJ text", merc + R"(EXTENSION["PROJ4","+proj=merc +a=6378137 +b=6378137 +nadgrids=shift.gsb +wktext"]])",
       {"shift.gsb"}},
      {"a WKT2 parameter file",
       "BOUNDCRS[SOURCECRS[" + kWgs84Wkt1 + "],TARGETCRS[" + kWgs84Wkt1 +
           R"(],ABRIDGEDTRANSFORMATION["x",METHOD["NTv2"],PARAMETERFILE["Latitude and longitude difference file",)"
           R"("shift.gsb"]]])",
       {"shift.gsb"}},
      {"a PROJJSON parameter file",
       R"({"type":"BoundCRS","source_crs":)" + wgs84_json + R"(,"target_crs":)" + wgs84_json +
           R"(,"transformation":{"name":"x","method":{"name":"NTv2"},"parameters":[{"name":)"
           R"("Latitude and longitude difference file","value":"shift.gsb"}]}})",
       {"shift.gsb"}},
  };
}

// Spellings that name a file in `folder` by its path (each names one, by
// the name in `names`), a WKT1 text whose PROJ4 extension GDAL reads in
// place of its datum shift among them.
inline std::vector<CrsNamingFiles> crs_texts_naming_paths(const std::filesystem::path& folder) {
  const std::string grid = (folder / "g.gsb").string(), init = (folder / "defs").string();
  const auto shifted = [](const std::string& towgs84, const std::string& proj4) {
    return R"(GEOGCS["x",DATUM["d",SPHEROID["s",6378137,298.257],TOWGS84[)" + towgs84 +
           R"(]],PRIMEM["G",0],UNIT["degree",0.0174532925199433],EXTENSION["PROJ4",")" + proj4 + R"("]])";
  };
  return {
      {"a grid by path", "+proj=utm +zone=33 +datum=WGS84 +nadgrids=" + grid + " +type=crs", {"g.gsb"}},
      {"an optional grid by path", "+proj=longlat +datum=WGS84 +nadgrids=@" + grid, {"g.gsb"}},
      {"an init file by path", "+init=" + init + ":1", {"defs"}},
      {"a WKT grid extension by path",
       R"(GEOGCS["x",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563],EXTENSION["PROJ4_GRIDS",")" + grid +
           R"("]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])",
       {"g.gsb"}},
      {"a WKT2 parameter file by path",
       "BOUNDCRS[SOURCECRS[" + kWgs84Wkt1 + "],TARGETCRS[" + kWgs84Wkt1 +
           R"(],ABRIDGEDTRANSFORMATION["x",METHOD["NTv2"],PARAMETERFILE["Latitude and longitude difference file",")" +
           grid + R"("]]])",
       {"g.gsb"}},
      {"a WKT PROJ text beside a zero datum shift", shifted("0,0,0,0,0,0,0", "+proj=longlat +nadgrids=" + grid),
       {"g.gsb"}},
      {"a WKT PROJ text beside a datum shift", shifted("1,2,3,0,0,0,0", "+proj=longlat +nadgrids=" + grid), {"g.gsb"}},
      {"a WKT PROJ text's geoid grid", shifted("0,0,0,0,0,0,0", "+proj=longlat +geoidgrids=" + grid), {"g.gsb"}},
      {"a WKT PROJ text's init file", shifted("0,0,0,0,0,0,0", "+init=" + init + ":1"), {"defs"}},
  };
}

// Twins that name no file: PROJ's built-in null grid, an authority code,
// the init references PROJ reads from its database when no init file of
// that name is among its data (it looks for one there first, never in the
// working folder), a plain PROJ string.
inline std::vector<CrsNamingFiles> crs_texts_naming_no_file() {
  return {
      {"the null grid", "+proj=longlat +ellps=WGS84 +towgs84=0,0,0 +nadgrids=@null", {"null", "@null"}},
      {"web mercator's null grid",
       "+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m +nadgrids=@null +wktext "
       "+no_defs",
       {"null", "@null"}},
      {"an authority code", "EPSG:4326", {"EPSG", "epsg"}},
      {"a datum with shift grids of its own", "EPSG:4267", {"conus", "us_noaa_conus.tif", "ntv1_can.dat"}},
      {"an epsg init reference", "+init=epsg:4326", {"epsg"}},
      {"an epsg init reference in capitals", "+init=EPSG:4326 +no_defs", {"EPSG", "epsg"}},
      {"an IGNF init reference", "+init=IGNF:LAMB93", {"IGNF"}},
      {"a PROJ string", "+proj=utm +zone=33 +datum=WGS84", {"utm"}},
  };
}

}  // namespace qorv::test
