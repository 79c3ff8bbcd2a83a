# Writes a copy of the kernel's source with one fault planted, for running the real check table
# against a kernel known to be wrong.
#
#   cmake -DFAULT=<name> -DKERNEL_SOURCE=<kavren_kernel.cpp> -DOUTPUT=<copy> -P plant_kernel_fault.cmake
#
# Each fault replaces one piece of text inside one function's body. The body is the text from the
# function's opening line to the first line that is a lone "}"; the piece must occur exactly once
# there, so an edit of the kernel that moves or reshapes it stops the build here instead of
# building a kernel with no fault in it.

if(FAULT STREQUAL "cartesian3_divides_by_the_length")
  # A dehomogenisation that divides by the four-component length instead of by w.
  set(body_opening [[std::array<double, 3> HomVec4::cartesian3() const noexcept {]])
  set(piece [[return {x / w, y / w, z / w};]])
  set(replacement [[return {x / norm(), y / norm(), z / norm()};]])
elseif(FAULT STREQUAL "isAntipodalTo_keeps_the_sign_of_w")
  # An antipode that negates x, y and z but not w: p and -p are then no longer antipodal.
  set(body_opening [[bool HomVec4::isAntipodalTo(HomVec4 b, double tol) const noexcept {]])
  set(piece [[-b.z, -b.w)]])
  set(replacement [[-b.z, b.w)]])
elseif(FAULT STREQUAL "pglTranslate_in_row_3")
  # A translation built for row vectors: tx, ty, tz in row 3 instead of column 3.
  set(body_opening [[PGL4 pglTranslate(double tx, double ty, double tz) noexcept {]])
  set(piece [[tx, ty, tz, 1.0});]])
  set(replacement [[tx, ty, tz, 1.0}).transpose();]])
elseif(FAULT STREQUAL "cordicInvSqrt_two_newton_steps")
  # An inverse square root with one Newton step fewer.
  set(body_opening [[double cordicInvSqrt(double x) noexcept {]])
  set(piece [[newton_step < 3;]])
  set(replacement [[newton_step < 2;]])
else()
  message(FATAL_ERROR "unknown kernel fault '${FAULT}'")
endif()

file(READ "${KERNEL_SOURCE}" source)
string(FIND "${source}" "${body_opening}" body_begin)
if(body_begin EQUAL -1)
  message(FATAL_ERROR "${FAULT}: '${body_opening}' not found in ${KERNEL_SOURCE}")
endif()
string(SUBSTRING "${source}" ${body_begin} -1 from_body)
string(FIND "${from_body}" "\n}\n" body_length)
if(body_length EQUAL -1)
  message(FATAL_ERROR "${FAULT}: the body opened by '${body_opening}' has no closing line")
endif()
string(SUBSTRING "${from_body}" 0 ${body_length} body)
string(SUBSTRING "${from_body}" ${body_length} -1 after_body)
string(SUBSTRING "${source}" 0 ${body_begin} before_body)

string(FIND "${body}" "${piece}" first)
string(FIND "${body}" "${piece}" last REVERSE)
if(first EQUAL -1)
  message(FATAL_ERROR "${FAULT}: '${piece}' not found in the body opened by '${body_opening}'")
endif()
if(NOT first EQUAL last)
  message(FATAL_ERROR "${FAULT}: '${piece}' occurs more than once in the body opened by "
                      "'${body_opening}'")
endif()
string(REPLACE "${piece}" "${replacement}" faulty_body "${body}")

file(WRITE "${OUTPUT}.new" "${before_body}${faulty_body}${after_body}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
