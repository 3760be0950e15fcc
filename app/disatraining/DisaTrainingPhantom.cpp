#include "app/disatraining/DisaTrainingPhantom.h"

#include "sdk/lib/DataCodes.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/simulation/Medium.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace Velkaron::US {

namespace {

/// One tissue as the three images show it.
struct Tissue {
  Medium medium;
  double hounsfield;
  double echo;
};

// The abdomen's media have none for two tissues of these bodies: media they do not use stand
// in (the simulations take each medium's brightness from the body, DisaSimulatedSweep).
constexpr Medium kLesion = Medium::BrainTumor;       // small nodules, bright in both images
constexpr Medium kVesselWall = Medium::WhiteMatter;  // the echogenic wall of a vessel

/// A solid: an ellipsoid (organs, lobules) or, with `tube`, a cylinder of radius radii.x()
/// along `axis` through `centre` (vessels, bones).
struct Solid {
  Eigen::Vector3d centre;
  Eigen::Matrix3d toLocal;
  Eigen::Vector3d radii;
  bool tube = false;
  Tissue tissue;
  /// Seen by the ultrasound only (a vessel's wall): the CT keeps the value of what lies under it.
  bool echoOnly = false;

  bool contains(const Eigen::Vector3d& p) const {
    const Eigen::Vector3d q = toLocal * (p - centre);
    if (tube)
      return q.y() * q.y() + q.z() * q.z() < radii.x() * radii.x() && std::abs(q.x()) < radii.y();
    return q.cwiseQuotient(radii).squaredNorm() < 1.0;
  }
};

class Body {
public:
  Body(uint32_t seed, const Eigen::Vector3d& extent, double skinY)
      : m_random(seed), m_extra(seed * 2654435761u + 17u), m_skinY(skinY) {
    m_fatDepth = uniform(4.0, 14.0);
    m_muscleDepth = uniform(5.0, 12.0);
    for (double& w : m_wave)
      w = uniform(-1.0, 1.0);
    drawTissues();
    const double inner = skinY + m_fatDepth + m_muscleDepth;
    const double bottom = 0.5 * extent.y();
    // A deep fat plane (retroperitoneal or mesenteric fat), slightly tilted: a boundary both
    // images show across the whole sweep, at a depth the layers under the skin do not give.
    m_deepFatTop = inner + uniform(22.0, 40.0);
    m_deepFatThickness = uniform(4.0, 10.0);
    m_deepFatTilt = Eigen::Vector2d(uniform(-0.15, 0.15), uniform(-0.15, 0.15));
    // Structures lie where the sweeps look (DisaSimulatedSweep: within about 35 mm of the
    // middle laterally, 50 mm along, 70 mm under the skin): a sweep over uniform tissue has
    // nothing to register by.
    const double deepest = std::min(bottom, skinY + 65.0);
    auto inBody = [&](double margin) {
      return Eigen::Vector3d(uniform(-35.0, 35.0), uniform(inner + margin, std::max(inner + margin, deepest - margin)),
                             uniform(-50.0, 50.0));
    };
    const int organs = 2 + int(uniform(0.0, 3.0));
    for (int i = 0; i < organs; ++i) {
      const bool liver = uniform(0.0, 1.0) < 0.5;
      const Eigen::Vector3d radii = liver ? Eigen::Vector3d(uniform(15, 30), uniform(10, 22), uniform(15, 30))
                                          : Eigen::Vector3d(uniform(8, 14), uniform(10, 18), uniform(6, 10));
      m_solids.push_back({inBody(5.0), randomRotation(), radii, false, jittered(liver ? Medium::Liver : Medium::Kidney)});
    }
    const int cysts = int(uniform(0.0, 3.0));
    for (int i = 0; i < cysts; ++i)
      m_solids.push_back({inBody(5.0), randomRotation(), Eigen::Vector3d(uniform(4, 12), uniform(4, 10), uniform(4, 12)),
                          false, jittered(Medium::Water)});
    const int lobules = 2 + int(uniform(0.0, 5.0));
    for (int i = 0; i < lobules; ++i)
      m_solids.push_back({inBody(0.0), randomRotation(), Eigen::Vector3d(uniform(3, 8), uniform(3, 8), uniform(3, 8)),
                          false, jittered(Medium::Fat)});
    addLesions(inner, deepest);
    const int vessels = 3 + int(uniform(0.0, 4.0));
    for (int i = 0; i < vessels; ++i) {
      const Solid lumen{inBody(0.0), randomRotation(), Eigen::Vector3d(uniform(2.0, 7.0), 400.0, 0.0), true,
                        jittered(Medium::Vessel)};
      if (m_vesselWalls) {
        Solid wall = lumen;
        wall.radii.x() += uniform(1.0, 2.0, m_extra);
        wall.tissue = m_tissues.at(kVesselWall);
        wall.echoOnly = true;
        m_solids.push_back(wall);
      }
      m_solids.push_back(lumen);
    }
    const int bones = int(uniform(0.0, 2.6));
    for (int i = 0; i < bones; ++i) {
      // Across the body (ribs, pelvis, spine seen from the side), rather deep.
      const Eigen::Matrix3d across =
          Eigen::AngleAxisd(uniform(-0.4, 0.4), Eigen::Vector3d::UnitY()).toRotationMatrix() *
          (uniform(0.0, 1.0) < 0.5 ? Eigen::Matrix3d::Identity()
                                   : Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix());
      Eigen::Vector3d centre = inBody(8.0);
      centre.y() = std::max(centre.y(), inner + 15.0);
      m_solids.push_back({centre, across.transpose(), Eigen::Vector3d(uniform(4.0, 9.0), 400.0, 0.0), true,
                          jittered(Medium::Bone)});
    }
    m_drift = uniform(5.0, 20.0);
    m_driftPhase = Eigen::Vector3d(uniform(0, 6.3), uniform(0, 6.3), uniform(0, 6.3));
    m_noise = uniform(4.0, 18.0);
  }

  Tissue at(const Eigen::Vector3d& p) const {
    const double skin = m_skinY + 2.0 * m_wave[0] * std::sin(0.05 * p.x() + 3 * m_wave[1]) +
                        1.5 * m_wave[2] * std::sin(0.04 * p.z() + 3 * m_wave[3]);
    if (p.y() < skin)
      return {Medium::Air, -1000.0, 0.0};
    const double fat = skin + m_fatDepth * (1.0 + 0.3 * m_wave[4] * std::sin(0.06 * p.x() + 0.05 * p.z()));
    if (p.y() < fat)
      return m_tissues.at(Medium::Fat);
    if (p.y() < fat + m_muscleDepth * (1.0 + 0.25 * m_wave[5] * std::sin(0.05 * p.z() - 0.04 * p.x())))
      return m_tissues.at(Medium::Muscle);
    Tissue tissue = m_tissues.at(Medium::SoftTissue);
    const double deepFat = m_deepFatTop + m_deepFatTilt.x() * p.x() + m_deepFatTilt.y() * p.z() +
                           2.0 * m_wave[1] * std::sin(0.07 * p.x() - 0.05 * p.z());
    if (p.y() > deepFat && p.y() < deepFat + m_deepFatThickness)
      tissue = m_tissues.at(Medium::Fat);
    for (const Solid& s : m_solids)
      if (s.contains(p))
        tissue = s.echoOnly ? Tissue{s.tissue.medium, tissue.hounsfield, s.tissue.echo} : s.tissue;
    return tissue;
  }

  /// The slow drift of a scanner's values over the body (beam hardening, contrast timing).
  double drift(const Eigen::Vector3d& p) const {
    return m_drift * std::sin(0.03 * p.x() + m_driftPhase.x()) * std::cos(0.025 * p.z() + m_driftPhase.z()) +
           0.5 * m_drift * std::sin(0.04 * p.y() + m_driftPhase.y());
  }
  double noiseSigma() const { return m_noise; }
  std::map<Medium, double> echogenicities() const {
    std::map<Medium, double> echo;
    for (const auto& [medium, tissue] : m_tissues)
      echo[medium] = tissue.echo;
    return echo;
  }

private:
  double uniform(double a, double b) { return uniform(a, b, m_random); }
  static double uniform(double a, double b, std::mt19937& random) {
    return std::uniform_real_distribution<double>(a, b)(random);
  }
  Eigen::Matrix3d randomRotation() {
    const Eigen::Quaterniond q(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
    return q.normalized().toRotationMatrix();
  }
  /// A value at least `least` (up to `most`) above or below `around`, the side at random.
  double apart(double around, double least, double most) {
    return around + (uniform(0.0, 1.0) < 0.5 ? -1.0 : 1.0) * uniform(least, most);
  }

  /// This body's tissues: each medium's Hounsfield value and echogenicity. Neither follows from
  /// the other, but an organ differs from the tissue around it in both (by at least 15 HU and
  /// 0.12 in echogenicity), as organs do in a contrast CT and a B-mode image: its boundary is
  /// there for both sides to see. Fluid is dark in the ultrasound whatever the CT shows
  /// (contrast-enhanced vessels are bright there).
  void drawTissues() {
    const Tissue soft{Medium::SoftTissue, uniform(25.0, 50.0), uniform(0.3, 0.6)};
    m_tissues[Medium::SoftTissue] = soft;
    m_tissues[Medium::Fat] = {Medium::Fat, uniform(-120.0, -80.0), std::clamp(apart(soft.echo, 0.12, 0.3), 0.1, 0.9)};
    m_tissues[Medium::Muscle] = {Medium::Muscle, uniform(35.0, 65.0),
                                 std::clamp(apart(m_tissues[Medium::Fat].echo, 0.12, 0.3), 0.1, 0.9)};
    m_tissues[Medium::Liver] = {Medium::Liver, soft.hounsfield + uniform(15.0, 60.0),
                                std::clamp(apart(soft.echo, 0.12, 0.3), 0.1, 0.9)};
    m_tissues[Medium::Kidney] = {Medium::Kidney, apart(soft.hounsfield, 15.0, 130.0),
                                 std::clamp(apart(soft.echo, 0.12, 0.3), 0.05, 0.9)};
    m_tissues[Medium::Water] = {Medium::Water, uniform(0.0, 15.0), uniform(0.0, 0.04)};
    const bool enhanced = uniform(0.0, 1.0) < 0.8;
    m_tissues[Medium::Vessel] = {Medium::Vessel, enhanced ? uniform(150.0, 320.0) : uniform(-5.0, 10.0),
                                 uniform(0.0, 0.06)};
    m_tissues[Medium::Bone] = {Medium::Bone, uniform(400.0, 1200.0), uniform(0.85, 1.0)};
    drawBrightTissues(soft);
  }

  /// What is bright in the ultrasound, drawn from a generator of its own (the anatomy the
  /// other draws make stays as it was). Blood is dark in B-mode, but a contrast agent for
  /// ultrasound makes it bright, and larger vessels show a bright wall: in about half the
  /// bodies each, so that a tube the CT shows enhanced may be dark, bright or ringed in the
  /// ultrasound and the descriptors learn its outline rather than one polarity. Small nodules
  /// (haemangioma-, calcification-like) are bright in both images.
  void drawBrightTissues(const Tissue& soft) {
    if (uniform(0.0, 1.0, m_extra) < 0.5)
      m_tissues[Medium::Vessel].echo = uniform(0.65, 0.95, m_extra);
    m_vesselWalls = uniform(0.0, 1.0, m_extra) < 0.5;
    m_tissues[kVesselWall] = {kVesselWall, soft.hounsfield, uniform(0.8, 1.0, m_extra)};
    m_tissues[kLesion] = {kLesion, soft.hounsfield + uniform(40.0, 200.0, m_extra), uniform(0.7, 1.0, m_extra)};
  }

  /// One to four bright nodules of 2.5 to 7 mm radius between `inner` and `deepest` (mm along y).
  void addLesions(double inner, double deepest) {
    const int lesions = 1 + int(uniform(0.0, 4.0, m_extra));
    for (int i = 0; i < lesions; ++i) {
      const double r = uniform(2.5, 7.0, m_extra);
      const Eigen::Vector3d centre(uniform(-35.0, 35.0, m_extra),
                                   uniform(inner + r, std::max(inner + r, deepest - r), m_extra),
                                   uniform(-50.0, 50.0, m_extra));
      const Eigen::Vector3d radii = r * Eigen::Vector3d(uniform(0.8, 1.2, m_extra), uniform(0.8, 1.2, m_extra), 1.0);
      Solid lesion{centre, Eigen::Matrix3d::Identity(), radii, false, m_tissues.at(kLesion)};
      lesion.tissue.hounsfield += uniform(-10.0, 10.0, m_extra);
      m_solids.push_back(lesion);
    }
  }
  /// The medium's tissue with a Hounsfield value of its own (organs of one kind differ a little).
  Tissue jittered(Medium medium) {
    Tissue t = m_tissues.at(medium);
    t.hounsfield += uniform(-5.0, 5.0);
    return t;
  }

  std::mt19937 m_random;
  std::mt19937 m_extra;  ///< the bright tissues' draws (drawBrightTissues, addLesions)
  double m_skinY;
  bool m_vesselWalls = false;
  double m_fatDepth = 0.0, m_muscleDepth = 0.0;
  double m_deepFatTop = 0.0, m_deepFatThickness = 0.0;
  Eigen::Vector2d m_deepFatTilt = Eigen::Vector2d::Zero();
  double m_wave[6] = {};
  std::map<Medium, Tissue> m_tissues;
  std::vector<Solid> m_solids;
  double m_drift = 0.0, m_noise = 0.0;
  Eigen::Vector3d m_driftPhase;
};

/// The value of the acoustic volume the GL simulation renders: its CT acoustic model scatters
/// from 0.05 at 0 HU to 1 at 30 HU (impedance rising a little between), so the tissue's
/// echogenicity 0..1 becomes 0..30; air stays air (the probe couples through it) and bone
/// stays bone (it reflects and shadows).
int16_t acousticValue(const Tissue& t, double drift) {
  if (t.medium == Medium::Air)
    return -1000;
  if (t.medium == Medium::Bone)
    return static_cast<int16_t>(std::lround(400.0 + 600.0 * t.echo));
  return static_cast<int16_t>(std::lround(std::clamp(30.0 * t.echo + 0.05 * drift, 0.0, 30.0)));
}

template <typename T>
std::unique_ptr<SharedImageSet> volumeOf(std::unique_ptr<TypedImage<T>> image, Data::Modality modality,
                                         const char* name) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(modality);
  set->setName(name);
  return set;
}

}  // namespace

DisaTrainingPhantom DisaTrainingPhantom::make(uint32_t seed, const Eigen::Vector3i& size, double spacing) {
  const Body body(seed, size.cast<double>() * spacing, skinY(size, spacing));
  auto labels = std::make_unique<TypedImage<uint8_t>>(size.x(), size.y(), size.z());
  auto ct = std::make_unique<TypedImage<int16_t>>(size.x(), size.y(), size.z());
  auto echo = std::make_unique<TypedImage<int16_t>>(size.x(), size.y(), size.z());
  for (MemImage* image : {static_cast<MemImage*>(labels.get()), static_cast<MemImage*>(ct.get()),
                          static_cast<MemImage*>(echo.get())})
    image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
#pragma omp parallel for
  for (int z = 0; z < size.z(); ++z) {
    std::mt19937 noise(seed * 7919u + uint32_t(z));
    std::normal_distribution<double> scanner(0.0, body.noiseSigma());
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x) {
        const Eigen::Vector3d p = labels->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        const Tissue t = body.at(p);
        labels->at(x, y, z) = static_cast<uint8_t>(t.medium);
        const double hu = t.medium == Medium::Air ? -1000.0 + 0.2 * scanner(noise)
                                                  : t.hounsfield + body.drift(p) + scanner(noise);
        ct->at(x, y, z) = static_cast<int16_t>(std::clamp(std::lround(hu), -1024L, 3071L));
        echo->at(x, y, z) = acousticValue(t, body.drift(p));
      }
  }
  DisaTrainingPhantom phantom;
  phantom.labels = volumeOf(std::move(labels), Data::Modality::Label, "training labels");
  phantom.echogenicity = body.echogenicities();
  auto* names = phantom.labels->components().getOrCreate<LabelDataComponent>();
  for (const auto& [medium, echo] : phantom.echogenicity)
    names->setLabel(static_cast<int>(medium), defaultMediumName(medium));
  names->setLabel(static_cast<int>(Medium::Air), defaultMediumName(Medium::Air));
  phantom.ct = volumeOf(std::move(ct), Data::Modality::CT, "training CT");
  phantom.echo = volumeOf(std::move(echo), Data::Modality::CT, "training acoustic volume");
  return phantom;
}

}  // namespace Velkaron::US
