-- One 1920x1080 texture copy a frame, made in OBS's graphics thread as the
-- vemo source makes its receive: the reference bench.obs_frame_time sets the
-- source against, measured inside the same OBS, at the same point of each
-- frame (video_tick), with caches as OBS's own drawing leaves them.
--
-- A source "vemo_bench_reference_copy": while shown, each frame it copies
-- one of two textures into one of two others, in turn (as the vemo source
-- receives into the texture not drawn), and times the copy. Then it redraws
-- the texture it copied from, for its turn two frames on: a frame from
-- another program is always freshly written, by other cores, and a copy of
-- one that sat in the cache unchanged would cost less than any frame. It
-- logs the median of the last 60 as "vemo bench reference copy: median X
-- ms". On llvmpipe a copy between textures of one format runs in the
-- calling thread, so the time around the call is the copy's; the redraw
-- runs in llvmpipe's own threads when OBS ends the frame.
obs = obslua

local WIDTH, HEIGHT, WINDOW = 1920, 1080, 60

local function median(values)
    local sorted = {}
    for i, v in ipairs(values) do sorted[i] = v end
    table.sort(sorted)
    return sorted[math.floor(#sorted / 2) + 1]
end

-- Draws a colour over all of the texture, so that every page holds pixels
-- (an untouched one would read as the zero page).
local function fill(texture, shade)
    local colour = obs.vec4()
    obs.vec4_set(colour, shade, 0.4, 0.6, 1.0)
    local previous = obs.gs_get_render_target()
    obs.gs_set_render_target(texture, nil)
    obs.gs_clear(obs.GS_CLEAR_COLOR, colour, 1.0, 0)
    obs.gs_set_render_target(previous, nil)
end

local function filled_texture()
    local texture = obs.gs_texture_create(WIDTH, HEIGHT, obs.GS_RGBA_UNORM, 1, nil, obs.GS_RENDER_TARGET)
    fill(texture, 0.2)
    return texture
end

local source = {
    id = "vemo_bench_reference_copy",
    type = obs.OBS_SOURCE_TYPE_INPUT,
    output_flags = bit.bor(obs.OBS_SOURCE_VIDEO, obs.OBS_SOURCE_CUSTOM_DRAW),
}

source.get_name = function() return "vemo bench reference copy" end

source.create = function(settings, self)
    local data = { self = self, times = {}, turn = 1, frames = 0 }
    obs.obs_enter_graphics()
    data.sources = { filled_texture(), filled_texture() }
    data.targets = { filled_texture(), filled_texture() }
    obs.obs_leave_graphics()
    return data
end

source.destroy = function(data)
    obs.obs_enter_graphics()
    obs.gs_texture_destroy(data.sources[1])
    obs.gs_texture_destroy(data.sources[2])
    obs.gs_texture_destroy(data.targets[1])
    obs.gs_texture_destroy(data.targets[2])
    obs.obs_leave_graphics()
end

source.video_tick = function(data, seconds)
    if not obs.obs_source_showing(data.self) then return end
    obs.obs_enter_graphics()
    local start = obs.os_gettime_ns()
    obs.gs_copy_texture(data.targets[data.turn], data.sources[data.turn])
    local took = obs.os_gettime_ns() - start
    data.frames = data.frames + 1
    fill(data.sources[data.turn], (data.frames % 200) / 200)
    obs.obs_leave_graphics()
    data.turn = 3 - data.turn
    table.insert(data.times, took / 1e6)
    if #data.times >= WINDOW then
        obs.script_log(obs.LOG_INFO, string.format("vemo bench reference copy: median %.3f ms", median(data.times)))
        data.times = {}
    end
end

source.video_render = function(data, effect) end
source.get_width = function(data) return WIDTH end
source.get_height = function(data) return HEIGHT end

function script_description()
    return "One texture copy a frame, timed: the vemo benchmark's reference."
end

obs.obs_register_source(source)
