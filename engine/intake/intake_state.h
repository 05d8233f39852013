// Intake's part of the FitState: counters and sums of the observations read, the intake
// file, the subject tree with its node blocks, and the cluster statistics.
#pragma once

namespace clustfit::intake {

struct IntakeState {};

}  // namespace clustfit::intake
