#pragma once
// How a health level looks in the window: a coloured dot for the status column, the same dot
// on the program's icon for the tray, and the colour of the status letter. Drawn here rather
// than shipped as files, so every size comes out sharp. Main thread only (Qt painting).

#include <QColor>
#include <QIcon>

#include "bridge/health/health_states.h"

QColor HealthColour(health::HealthLevel level);
// A round dot of the level's colour.
QIcon HealthDot(health::HealthLevel level);
// `base` with the level's dot in its lower right corner.
QIcon IconWithHealth(const QIcon& base, health::HealthLevel level);
// The text key of the level's name ("IDS_HEALTH_HEALTHY", ...).
const char* HealthLevelKey(health::HealthLevel level);
