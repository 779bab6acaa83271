# SPDX-License-Identifier: GPL-3.0-or-later
# Renders one man page: scdoc turns SOURCE into the roff page PAGE, and gzip writes PAGE.gz
# without a name or time stamp, so the same source always gives the same bytes.
# cmake -DSCDOC=... -DSOURCE=page.scd -DPAGE=page -P RenderPage.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${PAGE}.tmp
                RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${PAGE}.tmp)
  message(FATAL_ERROR "scdoc could not render ${SOURCE}")
endif()
file(RENAME ${PAGE}.tmp ${PAGE})
execute_process(COMMAND gzip -n -9 -c ${PAGE} OUTPUT_FILE ${PAGE}.gz.tmp RESULT_VARIABLE failed)
if(failed)
  file(REMOVE ${PAGE}.gz.tmp)
  message(FATAL_ERROR "gzip could not compress ${PAGE}")
endif()
file(RENAME ${PAGE}.gz.tmp ${PAGE}.gz)
