#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// What a registration did, told the same way by every registration: how far the moved data
/// went, the measure before and after, the evaluations and the time.
///
/// How far is measured on what the user sees move: the frames of the moved image set (a
/// sweep's frames, or a volume's one image). The report gives the mean displacement of the
/// frames' centres in millimetres (with the mean shift's x, y and z), the largest rotation of
/// a frame in degrees, and the change of the set's focus frame as a 4x4 matrix in world
/// coordinates. A frame's change that is not rigid (an affine pass) is split by the polar
/// decomposition into its rotation and a stretch: the rotation is the angle of the rotation
/// part alone, and the stretch is told as its principal scales (the singular values of the
/// change: how far a length along any direction grows or shrinks) and its shear (how far the
/// right angle between two of the frame's axes closed or opened, in degrees). A change that
/// mirrors the frame (its determinant below zero) is told as such.
///
/// A registration that compares what the ultrasound shows with a volume tells the report the
/// ultrasound's own box (setUltrasoundBox: a sweep's frames along its own axes, or a 3D
/// ultrasound volume): a move of that box against the volume further along one of its axes
/// than the box spans that way is more than the ultrasound can show (a sweep 9.5 mm long
/// "registered" 18 mm along its path matched tissue it never saw), and beyond the bound too,
/// however small against the fixed bound of 30 mm. A reason that no movement shows (a model
/// used outside what it was trained for) makes the result implausible as well (addConcern).
///
/// A registration starts a report before it moves anything (the clock starts then), fills in
/// what it knows and calls log() at the end: one block at level 2 (Info) in its log category,
/// and a warning when the change lies beyond the plausibility bound. A registration run in
/// steps (a placement, an initialisation, passes) ends each with endStep(): a step beyond the
/// bound makes the result implausible too, even where a later step brought the data back near
/// their start. What log() returns is the result a caller keeps (ReportsRegistration): the
/// command line fails an implausible one on request, and the panels show it.
class VELKARON_REG_EXPORT RegistrationReport {
public:
  /// A registration that moves the frames further than this on average, or turns them more, is
  /// reported as implausible: a tracked sweep is misplaced against a CT by a few centimetres and
  /// degrees at most, and a search that went further most likely went astray.
  static constexpr double kPlausibleTranslation = 30.0;
  static constexpr double kPlausibleRotation = 20.0;
  /// An affine result that lengthens or shortens a length along any direction by more than
  /// this share, or shears two axes by more than this angle, is implausible too: tissue
  /// compressed by the probe or a wrong speed of sound changes lengths by a few percent, and
  /// nothing the ultrasound sees shears it by degrees. A mirrored result is never plausible.
  static constexpr double kPlausibleScaleChange = 0.15;
  static constexpr double kPlausibleShear = 10.0;

  /// The box of what the ultrasound shows, in its own axes.
  struct UltrasoundBox {
    Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();  ///< box coordinates (origin at its centre) to the world
    Eigen::Vector3d extent = Eigen::Vector3d::Zero();        ///< mm along its axes
    std::array<std::string, 3> axes;  ///< each axis as a text names it ("along its path")
    std::string name;                 ///< what the box is ("the sweep", "the ultrasound volume")
  };

  /// How far the ultrasound's box moved against the volume it was registered to, along each of
  /// its axes: the largest displacement of its corners, with the box it was measured on.
  struct Reach {
    Eigen::Vector3d moved = Eigen::Vector3d::Zero();  ///< mm along each axis of the box
    UltrasoundBox box;
    /// What lies beyond the box ("moved the sweep against the volume by up to 18.2 mm along its
    /// path, more than the 9.5 mm it spans that way ..."), or empty.
    std::string beyondBox() const;
  };

  /// How far the frames of a set moved between two moments.
  struct Movement {
    double meanDisplacement = 0.0;                       ///< mm, mean over the frames' centres
    Eigen::Vector3d meanShift = Eigen::Vector3d::Zero();  ///< mm, mean of the centres' shifts
    double largestRotation = 0.0;                        ///< degrees, largest over the frames (rotation part)
    /// The principal scales (the singular values of the frame's linear change, largest first;
    /// 1: unchanged) of the frame whose scale changed most: a length along any direction
    /// grows or shrinks by a factor between the last and the first.
    Eigen::Vector3d principalScales = Eigen::Vector3d::Ones();
    double largestShear = 0.0;                           ///< degrees, largest over the frames and axis pairs
    bool mirrored = false;                               ///< a frame's change has a determinant below zero
    /// How far the ultrasound's box moved against the volume, where the report knows the box.
    std::optional<Reach> reach;
    /// Whether the change is a rigid motion (no scale, shear or mirroring worth telling).
    bool rigid() const;
    /// The largest change of a length along any direction, as a share (0.2 for a principal
    /// scale of 0.8 or 1.2).
    double largestScaleChange() const;
    bool plausible() const;
    /// What lies beyond the plausibility bound ("moved the data by 35.0 mm and 2.0 degrees,
    /// beyond the plausibility bound of 30 mm / 20 degrees"; a move beyond the ultrasound's
    /// box), or empty when plausible.
    std::string beyondBound() const;
    /// The movement as every report tells it ("moved 8.08 mm (6.07, -3.82, 3.72) and 3.53
    /// degrees", with the principal scales and shear of a change that is not rigid).
    std::string text() const;
  };

  /// What log() reports: its text, the movement, and whether that was plausible.
  struct Result {
    std::string text;
    Movement movement;
    bool plausible = true;
    std::string warning;  ///< the plausibility warning logged with it, or empty
    /// What lay beyond the bound, of the whole change and of each step ("moved the data by 35.0
    /// mm and 2.0 degrees, beyond ...; in pass 1 (Translation Search) moved ..."), or empty.
    std::string beyondBound;
  };

  /// `title` names the registration ("Ultrasound registration"); `moved` is the data it will
  /// move, read now and again at log().
  RegistrationReport(std::string category, std::string title, const SharedImageSet& moved);

  /// The measure and its values; a value left unset is not shown.
  void setMeasure(std::string name, std::optional<double> before, std::optional<double> after);
  /// The evaluations of the search and, where its progress line told it, the time they took
  /// ("107 evaluations in 4.8 s; 12.3 s in all": the line's figures beside the whole run's).
  void setEvaluations(int evaluations, std::optional<double> searchSeconds = std::nullopt) {
    m_evaluations = evaluations;
    m_searchSeconds = searchSeconds;
  }
  /// The ultrasound's own box as it lies now (before anything moved), and whether the report's
  /// data carry it (the ultrasound moves) or are the volume it is registered to (the box then
  /// moves the other way against them).
  void setUltrasoundBox(UltrasoundBox box, bool movesWithData);
  /// A reason, beyond how far the data moved, why the result is not one to stand behind, told
  /// as the warning tells it ("compared the feature maps at 1 mm, where its models were
  /// trained at 2 mm"): the result is then implausible.
  void addConcern(std::string concern) { m_concerns.push_back(std::move(concern)); }
  /// Names the data that moved ("the CT/MR volume moved", "the sweep moved").
  void setMoved(std::string what) { m_moved = std::move(what); }
  /// How every report names a volume that moved, by what it shows: "the CT/MR volume moved" for
  /// a CT or MR, "the ultrasound volume moved", else "the volume moved".
  static std::string volumeMoved(const SharedImageSet& volume);
  /// A note that ends the report's first line ("the search ended worse than it began ...").
  void setNote(std::string note) { m_note = std::move(note); }
  /// Ends a step of the run, named as the warning tells it ("the DISA initialization", "pass 2
  /// (Local Rigid)"): how far the data moved since the report began or the last step ended is
  /// held to the bound as well.
  /// Returns how far the step moved the data.
  Movement endStep(const std::string& name);
  /// The data are back where the report began (a registration that kept its start): the moves
  /// of its steps no longer stand, nor the concerns about what they found.
  void forgetSteps();

  /// How far the frames moved from `before` to `after` (one pose per frame, in the same order).
  static Movement movement(const std::vector<Eigen::Matrix4d>& before, const std::vector<Eigen::Matrix4d>& after);
  /// The frames' poses of a set (image to world), one per frame.
  static std::vector<Eigen::Matrix4d> framePoses(const SharedImageSet& set);

  /// The movement so far (with the reach of the ultrasound's box, when the report knows it).
  Movement movement() const;
  /// The report's text for the data as they lie now.
  std::string text() const;
  /// The report as log() tells it, without logging it.
  Result result() const;
  /// Logs the report and returns it.
  Result log() const;

private:
  /// How far the ultrasound's box moved against the volume while the moved data's focus frame
  /// went from `from` to `to`; none without a box.
  std::optional<Reach> reach(const Eigen::Matrix4d& from, const Eigen::Matrix4d& to) const;

  std::string m_category, m_title, m_moved, m_note;
  const SharedImageSet& m_set;
  std::vector<Eigen::Matrix4d> m_framesBefore;
  Eigen::Matrix4d m_focusBefore;
  std::vector<Eigen::Matrix4d> m_framesAtStep;  // where the current step began
  Eigen::Matrix4d m_focusAtStep;
  std::vector<std::string> m_stepsBeyondBound;  // "in pass 1 (Translation Search) moved the data by ..."
  std::vector<std::string> m_concerns;
  std::optional<UltrasoundBox> m_box;
  bool m_boxMovesWithData = false;
  std::string m_measure;
  std::optional<double> m_measureBefore, m_measureAfter;
  int m_evaluations = -1;
  std::optional<double> m_searchSeconds;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace Velkaron
