/*
 * Keeps one NV12 picture in two textures, one channel for luma and two for chroma, and draws it
 * with a shader that samples both. A successful init comes first; upload then fills the textures
 * and records the size, and draw does nothing until it has. Every step, the destructor included,
 * works on the OpenGL context that is current, which must be the one init ran in.
 */
#include "os/glfw/window_gl_picture.h"

// Must come before the OpenGL headers, which declare the newer functions only when it is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <string>

namespace quorvane::os {
namespace {

// One triangle strip over the viewport, made from the vertex number alone.
constexpr const char* kVertexShader = R"(#version 330 core
out vec2 position;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    position = vec2(corner.x, 1.0 - corner.y);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Studio-range BT.709 YCbCr to full-range RGB.
constexpr const char* kFragmentShader = R"(#version 330 core
in vec2 position;
out vec4 colour;
uniform sampler2D luma;
uniform sampler2D chroma;
void main() {
    float y = (texture(luma, position).r * 255.0 - 16.0) / 219.0;
    vec2 c = (texture(chroma, position).rg * 255.0 - 128.0) / 224.0;
    vec3 rgb = vec3(y + 1.5748 * c.y,
                    y - 0.1873 * c.x - 0.4681 * c.y,
                    y + 1.8556 * c.x);
    colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// The caller owns the shader it gets and must delete it. On failure the shader is already deleted,
// and the error carries up to 511 characters of the driver's log.
Result<GLuint> compile(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[512] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        glDeleteShader(shader);
        return failf("шейдер: {}", log);
    }
    return shader;
}

// Only level 0 is ever filled, so the minifying filter must be one without mipmaps, or the texture
// would count as incomplete. Clamping keeps linear filtering from mixing in the opposite edge. The
// new texture is left bound.
GLuint make_texture() {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return texture;
}

}  // namespace

// init sets the program last of all that can fail and creates the rest straight after, so a
// program here means that the other objects exist too.
GlPicture::~GlPicture() {
    if (program_ != 0) {
        glDeleteProgram(program_);
        glDeleteVertexArrays(1, &vertex_array_);
        GLuint textures[] = {luma_, chroma_};
        glDeleteTextures(2, textures);
    }
}

Status GlPicture::init() {
    GLuint vertex = QV_TRY(compile(GL_VERTEX_SHADER, kVertexShader));
    // Not passed on by QV_TRY, since the vertex shader has to be deleted before returning.
    auto fragment = compile(GL_FRAGMENT_SHADER, kFragmentShader);
    if (!fragment) {
        glDeleteShader(vertex);
        return fail(std::move(fragment).error());
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, *fragment);
    glLinkProgram(program);
    // A shader still attached is only marked here; OpenGL frees it together with the program.
    glDeleteShader(vertex);
    glDeleteShader(*fragment);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        glDeleteProgram(program);
        return fail("шейдер не собрался");
    }
    program_ = program;
    // It holds no attributes, but a core profile context draws nothing without a vertex array
    // bound.
    glGenVertexArrays(1, &vertex_array_);
    luma_ = make_texture();
    chroma_ = make_texture();
    glUseProgram(program_);
    // The samplers take texture units 0 and 1, the same units draw binds the two planes to.
    glUniform1i(glGetUniformLocation(program_, "luma"), 0);
    glUniform1i(glGetUniformLocation(program_, "chroma"), 1);
    glUseProgram(0);
    return {};
}

PictureArea GlPicture::upload(const Nv12Image& picture, const PictureArea& changed) {
    if (program_ == 0 || picture.width == 0 || picture.height == 0) {
        return {};
    }
    // A picture that changed beyond a small part is taken into new storage: an update in place
    // waits for the drawing of the frame before, which may still be reading it (in the
    // self-test's moving picture that wait made each frame a millisecond later).
    const bool in_place =
        picture.width == width_ && picture.height == height_ &&
        uint64_t{changed.width} * changed.height * 16 <= uint64_t{picture.width} * picture.height;
    // In place means at most a sixteenth of the picture: of 1920×1080 that is 129600 pixels, so
    // 480×270 still qualifies and 480×272 does not. An empty change to a picture of the same size
    // also counts as in place and ends just below without touching the textures.
    const PictureArea area = in_place ? changed : PictureArea::whole(picture);
    if (area.empty()) {
        return {};
    }
    GLint previous_alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous_alignment);
    // Rows are as long as the stride says; the usual alignment of 4 would round other strides up
    // and skew the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Luma: the area's own rows and columns, read from the picture's rows.
    glBindTexture(GL_TEXTURE_2D, luma_);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(picture.y_stride));
    const uint8_t* luma = picture.y() + size_t{area.top} * picture.y_stride + area.left;
    if (in_place) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(area.left),
                        static_cast<GLint>(area.top), static_cast<GLsizei>(area.width),
                        static_cast<GLsizei>(area.height), GL_RED, GL_UNSIGNED_BYTE, luma);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, static_cast<GLsizei>(picture.width),
                     static_cast<GLsizei>(picture.height), 0, GL_RED, GL_UNSIGNED_BYTE, luma);
    }
    // Chroma: one sample (two bytes) for every two columns and rows of the area.
    glBindTexture(GL_TEXTURE_2D, chroma_);
    // The row length is counted in texels, and a chroma texel is two bytes.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(picture.uv_stride / 2));
    const uint32_t chroma_left = area.left / 2;
    const uint32_t chroma_top = area.top / 2;
    // The right edge is rounded up, so an odd size keeps its last column: a width of 5 from 0
    // gives (0 + 5 + 1) / 2 = 3 samples. The height is worked out the same way.
    const uint32_t chroma_width = (area.left + area.width + 1) / 2 - chroma_left;
    const uint32_t chroma_height = (area.top + area.height + 1) / 2 - chroma_top;
    const uint8_t* chroma =
        picture.uv() + size_t{chroma_top} * picture.uv_stride + size_t{chroma_left} * 2;
    if (in_place) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(chroma_left),
                        static_cast<GLint>(chroma_top), static_cast<GLsizei>(chroma_width),
                        static_cast<GLsizei>(chroma_height), GL_RG, GL_UNSIGNED_BYTE, chroma);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, static_cast<GLsizei>(chroma_width),
                     static_cast<GLsizei>(chroma_height), 0, GL_RG, GL_UNSIGNED_BYTE, chroma);
    }
    // Unpacking settings belong to the whole context, so they are put back for whoever uploads
    // next.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, previous_alignment);
    glBindTexture(GL_TEXTURE_2D, 0);
    width_ = picture.width;
    height_ = picture.height;
    return area;
}

void GlPicture::draw(int32_t left, int32_t bottom, int32_t width, int32_t height) {
    // A recorded size also means that init succeeded, as upload takes nothing without a program.
    if (!has_picture() || width <= 0 || height <= 0) {
        return;
    }
    // The viewport is left changed; a caller that draws more afterwards must set its own.
    glViewport(left, bottom, width, height);
    glUseProgram(program_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, luma_);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, chroma_);
    glBindVertexArray(vertex_array_);
    // No vertex data is read: numbers 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1) in the
    // vertex shader.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
}

}  // namespace quorvane::os
